"""The demo's PNGs, drawn with matplotlib (Debian's python3-matplotlib)."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def observation_png(path, title, raw_frame, observation, dpi=100):
    """The raw frame, then the frame_stack frames of the observation, oldest first."""
    count = len(observation)
    figure, axes = plt.subplots(1, count + 1, figsize=(2.0 * (count + 1) + 0.4, 2.6),
                                gridspec_kw={"width_ratios": [1.4] + [1] * count})
    axes[0].imshow(raw_frame, interpolation="nearest")
    axes[0].set_title(f"raw {raw_frame.shape[0]}x{raw_frame.shape[1]}", fontsize=9)
    for k, frame in enumerate(observation):
        axes[k + 1].imshow(frame, cmap="gray", vmin=0, vmax=255, interpolation="nearest")
        label = "newest" if k == count - 1 else f"t-{count - 1 - k}"
        axes[k + 1].set_title(f"frame {k} ({label})", fontsize=9)
    for axis in axes:
        axis.set_xticks([])
        axis.set_yticks([])
    figure.suptitle(title, fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=dpi)
    plt.close(figure)


def cost_png(path, lane_counts, panels, dpi=100):
    """panels: [(title, {workers: [µs per lane step per lane count]})]"""
    figure, axes = plt.subplots(1, len(panels), figsize=(5.2 * len(panels), 3.8), squeeze=False)
    for axis, (title, results) in zip(axes[0], panels):
        for workers, values in results.items():
            axis.plot(lane_counts, values, marker="o", markersize=3,
                      label=f"{workers} worker{'s' if workers > 1 else ''}")
        axis.set_xscale("log", base=2)
        axis.set_xticks(lane_counts, [str(n) for n in lane_counts], fontsize=7)
        axis.set_yscale("log")
        axis.set_xlabel("lanes per batch call")
        axis.set_ylabel("µs per lane step")
        axis.set_title(title, fontsize=10)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=dpi)
    plt.close(figure)
