/* A stand-in for a native game engine, driven through the module's native
 * lane protocol. Each lane is either a small procedural game (a static
 * palette background, a few moving sprites, occasional episode ends) or
 * scripted by a test (frame, palette, background description and finish
 * status set from outside). Any call can be made to fail, and every call
 * is logged with its thread so tests can check counts, order and threads.
 *
 * The native functions take the engine's address as their context. Lane
 * calls for different lanes may run at the same time; everything a lane
 * call touches belongs to that lane, except the log and the diagnostic,
 * which have their own mutexes. Scripting happens between batch calls. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum {
  RAW_H = 240,
  RAW_W = 320,
  FRAME_BYTES = RAW_H * RAW_W,
  PALETTE_BYTES = 768,
  TILES = 49,
  SPRITES = 4, /* three movers and a blinker */
  BLINKER = 3,
  PHASES = 8,
  SCENE_STEPS = 24,
  LEVELS = 4
};

enum Function {
  FN_ERROR_CLEAR,
  FN_START,
  FN_FINISH,
  FN_FRAME,
  FN_PALETTE,
  FN_BACKGROUND,
  FN_RESET_START,
  FN_RESET,
  FN_ERROR_COPY,
  FN_COUNT
};

#define STATUS_TERMINAL 1u
#define STATUS_TRUNCATED 2u
#define STATUS_ERROR 4u
#define STATUS_UNCHANGED 8u
#define STATUS_BACKGROUND ((uint64_t)1 << 52)
#define SLOT_SHIFT 44

typedef struct {
  uint64_t sequence, function, lane, seed, thread, native_thread;
} LogEntry;

typedef struct {
  int active;
  uint8_t* text;
  uint64_t length;
} Failure;

typedef struct {
  int32_t x, y, w, h, dx, dy;
  uint8_t color;
} Sprite;

typedef struct {
  uint8_t frame[FRAME_BYTES];
  uint8_t palette[PALETTE_BYTES];
  uint8_t background_image[FRAME_BYTES]; /* background of (slot, generation) */
  uint64_t description[2];               /* generation, dynamic mask */
  uint64_t status;                       /* scripted finish status */
  uint64_t last_status;                  /* what finish returned last */
  int scripted;
  /* game state */
  uint64_t rng;
  uint64_t step, episode_length, phase_offset;
  uint64_t slot, generation;
  uint64_t image_slot, image_generation; /* what background_image holds */
  uint64_t end_kind;
  int ended, changed;
  int reset_pending;
  uint32_t reset_seed;
  Sprite sprites[SPRITES];
  int32_t blink_x[2];
  int blink_state;
} Lane;

typedef struct {
  uint64_t num_lanes;
  Lane* lanes;
  uint64_t tile_rects[TILES][4]; /* row begin, row end, col begin, col end */
  Failure* failures;             /* FN_COUNT x num_lanes; start uses lane 0 */
  uint64_t copy_count;           /* UINT64_MAX: error_copy returns the bytes written */
  uint64_t start_status;
  pthread_mutex_t diagnostic_lock;
  uint8_t* diagnostic;
  uint64_t diagnostic_length, diagnostic_capacity;
  pthread_mutex_t log_lock;
  LogEntry* log;
  uint64_t log_length, log_capacity;
  atomic_uint_fast64_t sequence;
  atomic_int logging;
} Engine;

/* Live engines, so that a forked child can start their locks afresh: a
 * child forked while a worker of the parent is inside a logged call would
 * otherwise inherit the log or diagnostic lock held by a thread it does not
 * have. The locks are not taken around the fork, because a worker may hold
 * one inside a lane's work that the fork itself waits for. The child starts
 * with an empty log and diagnostic instead: the parent's copies may be
 * half-updated. */
static pthread_mutex_t live_lock = PTHREAD_MUTEX_INITIALIZER;
static Engine** live_engines;
static size_t live_count, live_capacity;
static pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

static void lock_before_fork(void) { pthread_mutex_lock(&live_lock); }

static void unlock_in_parent(void) { pthread_mutex_unlock(&live_lock); }

static void restart_in_child(void) {
  for (size_t i = 0; i < live_count; ++i) {
    Engine* e = live_engines[i];
    pthread_mutex_init(&e->log_lock, NULL);
    pthread_mutex_init(&e->diagnostic_lock, NULL);
    e->log = NULL; /* the parent's buffers are left to the parent */
    e->log_length = e->log_capacity = 0;
    e->diagnostic = NULL;
    e->diagnostic_length = e->diagnostic_capacity = 0;
  }
  pthread_mutex_init(&live_lock, NULL);
}

static void register_fork_handlers(void) {
  pthread_atfork(&lock_before_fork, &unlock_in_parent, &restart_in_child);
}

static void track_engine(Engine* e) {
  pthread_once(&fork_handlers_once, &register_fork_handlers);
  pthread_mutex_lock(&live_lock);
  if (live_count == live_capacity) {
    live_capacity = live_capacity ? 2 * live_capacity : 8;
    live_engines = realloc(live_engines, live_capacity * sizeof(Engine*));
    if (!live_engines) abort();
  }
  live_engines[live_count++] = e;
  pthread_mutex_unlock(&live_lock);
}

static void untrack_engine(Engine* e) {
  pthread_mutex_lock(&live_lock);
  for (size_t i = 0; i < live_count; ++i) {
    if (live_engines[i] == e) {
      live_engines[i] = live_engines[--live_count];
      break;
    }
  }
  pthread_mutex_unlock(&live_lock);
}

static uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

static uint64_t mix(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  uint64_t s = a * 0x100000001b3u ^ b * 0x9e3779b97f4a7c15u ^ c * 0xc2b2ae3d27d4eb4fu ^ d;
  return splitmix(&s);
}

static void* checked_alloc(size_t count, size_t size) {
  void* p = calloc(count ? count : 1, size);
  if (!p) abort();
  return p;
}

static void record(Engine* e, uint64_t function, uint64_t lane, uint64_t seed) {
  if (!atomic_load(&e->logging)) return;
  LogEntry entry = {0, function, lane, seed, (uint64_t)pthread_self(), (uint64_t)syscall(SYS_gettid)};
  pthread_mutex_lock(&e->log_lock);
  entry.sequence = atomic_fetch_add(&e->sequence, 1);
  if (e->log_length == e->log_capacity) {
    e->log_capacity = e->log_capacity ? 2 * e->log_capacity : 256;
    e->log = realloc(e->log, e->log_capacity * sizeof(LogEntry));
    if (!e->log) abort();
  }
  e->log[e->log_length++] = entry;
  pthread_mutex_unlock(&e->log_lock);
}

static void add_diagnostic(Engine* e, const uint8_t* text, uint64_t length) {
  pthread_mutex_lock(&e->diagnostic_lock);
  if (e->diagnostic_length + length > e->diagnostic_capacity) {
    e->diagnostic_capacity = 2 * (e->diagnostic_length + length);
    e->diagnostic = realloc(e->diagnostic, e->diagnostic_capacity);
    if (!e->diagnostic) abort();
  }
  if (length) memcpy(e->diagnostic + e->diagnostic_length, text, length);
  e->diagnostic_length += length;
  pthread_mutex_unlock(&e->diagnostic_lock);
}

/* Adds the failure's diagnostic and returns 1 when (function, lane) is set to fail. */
static int failing(Engine* e, uint64_t function, uint64_t lane) {
  const Failure* f = &e->failures[function * e->num_lanes + lane];
  if (!f->active) return 0;
  add_diagnostic(e, f->text, f->length);
  return 1;
}

static int bad_lane(Engine* e, uint64_t lane) {
  if (lane < e->num_lanes) return 0;
  static const char text[] = "test engine: lane out of range";
  add_diagnostic(e, (const uint8_t*)text, sizeof text - 1);
  return 1;
}

/* ---- the procedural game ---- */

static void make_palette(uint8_t* palette, uint64_t level) {
  uint64_t s = 0x5eed0000u + level;
  for (int i = 0; i < 256; ++i) {
    uint64_t r = splitmix(&s);
    palette[3 * i] = (uint8_t)r;
    palette[3 * i + 1] = (uint8_t)(r >> 8);
    palette[3 * i + 2] = (uint8_t)(r >> 16);
  }
  /* two exact extremes so half-way averages occur on striped blocks */
  memset(palette, 0, 3);
  memset(palette + 3, 255, 3);
}

/* The background is a pure function of (slot, generation): blocks of 16 by
 * 16 pixels, some plain, some striped with colours 0 and 1. */
static void render_background(uint8_t* image, uint64_t slot, uint64_t generation) {
  for (int by = 0; by < RAW_H / 16; ++by) {
    for (int bx = 0; bx < RAW_W / 16; ++bx) {
      uint64_t h = mix(slot, generation, (uint64_t)bx, (uint64_t)by);
      uint8_t colour = (uint8_t)(2 + h % 30);
      int striped = (h >> 8) % 16 == 0;
      for (int y = by * 16; y < by * 16 + 16; ++y) {
        uint8_t* row = image + y * RAW_W + bx * 16;
        for (int x = 0; x < 16; ++x) row[x] = striped ? (uint8_t)((x + (y & 1)) & 1) : colour;
      }
    }
  }
}

static void restore_rect(Lane* lane, const Sprite* s) {
  for (int y = s->y; y < s->y + s->h; ++y)
    memcpy(lane->frame + y * RAW_W + s->x, lane->background_image + y * RAW_W + s->x, (size_t)s->w);
}

static void draw_sprite(Lane* lane, const Sprite* s) {
  for (int y = s->y; y < s->y + s->h; ++y) {
    uint8_t* row = lane->frame + y * RAW_W + s->x;
    for (int x = 0; x < s->w; ++x) row[x] = (uint8_t)(s->color + ((x + y) & 3));
  }
}

static void render_frame(Lane* lane) {
  if (lane->image_slot != lane->slot || lane->image_generation != lane->generation) {
    render_background(lane->background_image, lane->slot, lane->generation);
    lane->image_slot = lane->slot;
    lane->image_generation = lane->generation;
  }
  memcpy(lane->frame, lane->background_image, FRAME_BYTES);
  for (int i = 0; i < SPRITES; ++i) draw_sprite(lane, &lane->sprites[i]);
  lane->changed = 1;
}

/* Marks every tile whose source rectangle meets a sprite (with a pixel of
 * margin): all other tiles show the background unchanged. */
static uint64_t dynamic_mask(const Engine* e, const Lane* lane) {
  uint64_t mask = 0;
  for (int i = 0; i < SPRITES; ++i) {
    const Sprite* s = &lane->sprites[i];
    int64_t y0 = s->y - 1, y1 = s->y + s->h + 1, x0 = s->x - 1, x1 = s->x + s->w + 1;
    for (int t = 0; t < TILES; ++t) {
      const uint64_t* r = e->tile_rects[t];
      if (y0 < (int64_t)r[1] && (int64_t)r[0] < y1 && x0 < (int64_t)r[3] && (int64_t)r[2] < x1)
        mask |= (uint64_t)1 << t;
    }
  }
  return mask;
}

static uint64_t dynamic_mask(const Engine* e, const Lane* lane);

static void start_episode(const Engine* e, Lane* lane, uint32_t seed) {
  lane->rng = 0x6a09e667f3bcc908u ^ seed;
  lane->slot = seed % LEVELS;
  lane->generation = 1;
  lane->step = 0;
  lane->episode_length = 16 + splitmix(&lane->rng) % 32;
  lane->end_kind = splitmix(&lane->rng) % 3 == 0 ? STATUS_TRUNCATED : STATUS_TERMINAL;
  lane->phase_offset = splitmix(&lane->rng) % PHASES;
  lane->ended = 0;
  make_palette(lane->palette, lane->slot);
  for (int i = 0; i < SPRITES; ++i) {
    Sprite* s = &lane->sprites[i];
    uint64_t r = splitmix(&lane->rng);
    s->w = 6 + (int32_t)(r % 9);
    s->h = 6 + (int32_t)((r >> 8) % 9);
    s->x = (int32_t)((r >> 16) % (uint64_t)(RAW_W - s->w));
    s->y = (int32_t)((r >> 32) % (uint64_t)(RAW_H - s->h));
    s->dx = 1 + (int32_t)((r >> 48) % 3);
    s->dy = 1 + (int32_t)((r >> 56) % 3);
    if (r & 1) s->dx = -s->dx;
    if (r & 2) s->dy = -s->dy;
    s->color = (uint8_t)(200 + 12 * i);
  }
  Sprite* b = &lane->sprites[BLINKER];
  lane->blink_x[0] = b->x;
  lane->blink_x[1] = b->x + b->w + 5 < RAW_W - b->w ? b->x + b->w + 5 : b->x - b->w - 5;
  lane->blink_state = 0;
  render_frame(lane);
  lane->description[0] = lane->generation;
  lane->description[1] = dynamic_mask(e, lane);
}

static void move_sprite(Sprite* s) {
  if (s->x + s->dx < 0 || s->x + s->dx + s->w > RAW_W) s->dx = -s->dx;
  if (s->y + s->dy < 0 || s->y + s->dy + s->h > RAW_H) s->dy = -s->dy;
  s->x += s->dx;
  s->y += s->dy;
}

/* One game step. Phases 0-3 move every mover, phase 4 moves nothing, phases
 * 5-7 toggle the blinker only (so phases 6 and 7 repeat earlier frames). */
static void advance(Lane* lane) {
  ++lane->step;
  if (lane->step % SCENE_STEPS == 0) {
    ++lane->generation;
    render_frame(lane);
    return;
  }
  uint64_t phase = (lane->step + lane->phase_offset) % PHASES;
  if (phase < 4) {
    for (int i = 0; i < BLINKER; ++i) {
      restore_rect(lane, &lane->sprites[i]);
      move_sprite(&lane->sprites[i]);
    }
    for (int i = 0; i < SPRITES; ++i) draw_sprite(lane, &lane->sprites[i]);
    lane->changed = 1;
  } else if (phase > 4) {
    Sprite* b = &lane->sprites[BLINKER];
    restore_rect(lane, b);
    lane->blink_state ^= 1;
    b->x = lane->blink_x[lane->blink_state];
    for (int i = 0; i < SPRITES; ++i) draw_sprite(lane, &lane->sprites[i]);
    lane->changed = 1;
  }
}

static uint64_t game_finish(Engine* e, Lane* lane) {
  if (lane->reset_pending) {
    lane->reset_pending = 0;
    start_episode(e, lane, lane->reset_seed);
  } else if (lane->ended) {
    start_episode(e, lane, (uint32_t)splitmix(&lane->rng));
  } else {
    advance(lane);
  }
  uint64_t status = STATUS_BACKGROUND | lane->slot << SLOT_SHIFT;
  if (!lane->changed) status |= STATUS_UNCHANGED;
  lane->changed = 0;
  if (lane->step >= lane->episode_length) {
    lane->ended = 1;
    status |= lane->end_kind;
  }
  lane->description[0] = lane->generation;
  lane->description[1] = dynamic_mask(e, lane);
  return status;
}

/* ---- the native functions ---- */

EXPORT void etg_test_engine_error_clear(uint64_t context) {
  Engine* e = (Engine*)(uintptr_t)context;
  record(e, FN_ERROR_CLEAR, 0, 0);
  pthread_mutex_lock(&e->diagnostic_lock);
  e->diagnostic_length = 0;
  pthread_mutex_unlock(&e->diagnostic_lock);
}

EXPORT uint64_t etg_test_engine_start(uint64_t context) {
  Engine* e = (Engine*)(uintptr_t)context;
  record(e, FN_START, 0, 0);
  return failing(e, FN_START, 0) ? e->start_status | STATUS_ERROR : e->start_status;
}

EXPORT uint64_t etg_test_engine_finish(uint64_t context, uint64_t lane) {
  Engine* e = (Engine*)(uintptr_t)context;
  record(e, FN_FINISH, lane, 0);
  if (bad_lane(e, lane)) return STATUS_ERROR;
  Lane* l = &e->lanes[lane];
  uint64_t status = l->scripted ? l->status : game_finish(e, l);
  if (failing(e, FN_FINISH, lane)) status |= STATUS_ERROR;
  l->last_status = status;
  return status;
}

EXPORT uint64_t etg_test_engine_frame(uint64_t context, uint64_t lane) {
  Engine* e = (Engine*)(uintptr_t)context;
  record(e, FN_FRAME, lane, 0);
  if (bad_lane(e, lane) || failing(e, FN_FRAME, lane)) return 0;
  return (uint64_t)(uintptr_t)e->lanes[lane].frame;
}

EXPORT uint64_t etg_test_engine_palette(uint64_t context, uint64_t lane) {
  Engine* e = (Engine*)(uintptr_t)context;
  record(e, FN_PALETTE, lane, 0);
  if (bad_lane(e, lane) || failing(e, FN_PALETTE, lane)) return 0;
  return (uint64_t)(uintptr_t)e->lanes[lane].palette;
}

EXPORT uint64_t etg_test_engine_background(uint64_t context, uint64_t lane) {
  Engine* e = (Engine*)(uintptr_t)context;
  record(e, FN_BACKGROUND, lane, 0);
  if (bad_lane(e, lane) || failing(e, FN_BACKGROUND, lane)) return 0;
  return (uint64_t)(uintptr_t)e->lanes[lane].description;
}

/* The game applies a started reset at the lane's next finish, so the frame
 * handed out in this batch call stays as it is. */
EXPORT uint64_t etg_test_engine_reset_start(uint64_t context, uint64_t lane, uint32_t seed) {
  Engine* e = (Engine*)(uintptr_t)context;
  record(e, FN_RESET_START, lane, seed);
  if (bad_lane(e, lane)) return STATUS_ERROR;
  if (failing(e, FN_RESET_START, lane)) return STATUS_ERROR;
  Lane* l = &e->lanes[lane];
  if (!l->scripted) {
    l->reset_pending = 1;
    l->reset_seed = seed;
  }
  return 0;
}

EXPORT uint64_t etg_test_engine_reset(uint64_t context, uint64_t lane, uint32_t seed) {
  Engine* e = (Engine*)(uintptr_t)context;
  record(e, FN_RESET, lane, seed);
  if (bad_lane(e, lane)) return STATUS_ERROR;
  if (failing(e, FN_RESET, lane)) return STATUS_ERROR;
  Lane* l = &e->lanes[lane];
  if (!l->scripted) {
    l->reset_pending = 0;
    start_episode(e, l, seed);
  }
  return 0;
}

EXPORT uint64_t etg_test_engine_error_copy(uint64_t context, uint64_t buffer, uint64_t capacity) {
  Engine* e = (Engine*)(uintptr_t)context;
  record(e, FN_ERROR_COPY, 0, 0);
  pthread_mutex_lock(&e->diagnostic_lock);
  uint64_t n = e->diagnostic_length < capacity ? e->diagnostic_length : capacity;
  if (n) memcpy((void*)(uintptr_t)buffer, e->diagnostic, n);
  pthread_mutex_unlock(&e->diagnostic_lock);
  return e->copy_count == UINT64_MAX ? n : e->copy_count;
}

/* ---- creation, geometry, scripting and the log ---- */

/* Tile t's source rectangle for the module's plan of this crop (the tiles
 * of the 84 by 84 output, 12 by 12 pixels each). */
EXPORT void etg_test_engine_configure_geometry(Engine* e, uint64_t top, uint64_t bottom,
                                               uint64_t left, uint64_t right, int mask_crop) {
  uint64_t sh = mask_crop ? RAW_H : RAW_H - top - bottom;
  uint64_t sw = mask_crop ? RAW_W : RAW_W - left - right;
  uint64_t top_offset = mask_crop ? 0 : top, left_offset = mask_crop ? 0 : left;
  for (uint64_t t = 0; t < TILES; ++t) {
    uint64_t v = t / 7, c = t % 7;
    uint64_t rb = 12 * v, re = rb + 12 < 84 ? rb + 12 : 84, cb = 12 * c, ce = cb + 12;
    e->tile_rects[t][0] = rb * sh / 84 + top_offset;
    e->tile_rects[t][1] = (re * sh + 83) / 84 + top_offset;
    e->tile_rects[t][2] = cb * sw / 84 + left_offset;
    e->tile_rects[t][3] = (ce * sw + 83) / 84 + left_offset;
  }
  for (uint64_t i = 0; i < e->num_lanes; ++i) e->lanes[i].description[1] = dynamic_mask(e, &e->lanes[i]);
}

EXPORT Engine* etg_test_engine_create(uint64_t num_lanes, uint32_t seed) {
  Engine* e = checked_alloc(1, sizeof(Engine));
  e->num_lanes = num_lanes;
  e->lanes = checked_alloc(num_lanes, sizeof(Lane));
  e->failures = checked_alloc(FN_COUNT * num_lanes + 1, sizeof(Failure));
  e->copy_count = UINT64_MAX;
  pthread_mutex_init(&e->diagnostic_lock, NULL);
  pthread_mutex_init(&e->log_lock, NULL);
  atomic_init(&e->sequence, 0);
  atomic_init(&e->logging, 1);
  etg_test_engine_configure_geometry(e, 0, 0, 0, 0, 0);
  for (uint64_t i = 0; i < num_lanes; ++i) {
    e->lanes[i].image_slot = UINT64_MAX;
    start_episode(e, &e->lanes[i], seed + (uint32_t)i);
  }
  track_engine(e);
  return e;
}

EXPORT void etg_test_engine_clear_failures(Engine* e) {
  for (uint64_t i = 0; i < FN_COUNT * e->num_lanes; ++i) {
    free(e->failures[i].text);
    e->failures[i] = (Failure){0, NULL, 0};
  }
}

EXPORT void etg_test_engine_destroy(Engine* e) {
  if (!e) return;
  untrack_engine(e);
  etg_test_engine_clear_failures(e);
  pthread_mutex_destroy(&e->diagnostic_lock);
  pthread_mutex_destroy(&e->log_lock);
  free(e->failures);
  free(e->diagnostic);
  free(e->log);
  free(e->lanes);
  free(e);
}

/* Makes (function, lane) fail: a status call returns its status with the
 * error bit, frame, palette and background return a null address; either
 * way the diagnostic text is added to the engine's diagnostic. */
EXPORT int etg_test_engine_fail(Engine* e, uint64_t function, uint64_t lane, const uint8_t* text,
                                uint64_t length) {
  if (function >= FN_COUNT || lane >= e->num_lanes) return -1;
  Failure* f = &e->failures[function * e->num_lanes + lane];
  free(f->text);
  f->text = checked_alloc(length, 1);
  if (length) memcpy(f->text, text, length);
  f->length = length;
  f->active = 1;
  return 0;
}

/* Count that error_copy returns instead of the bytes it wrote; UINT64_MAX
 * restores that. */
EXPORT void etg_test_engine_set_copy_count(Engine* e, uint64_t count) { e->copy_count = count; }

EXPORT void etg_test_engine_set_start_status(Engine* e, uint64_t status) { e->start_status = status; }

/* Puts the lane under the test's control; null pointers keep the current bytes. */
EXPORT int etg_test_engine_script_lane(Engine* e, uint64_t lane, const uint8_t* frame,
                                       const uint8_t* palette, uint64_t status, uint64_t generation,
                                       uint64_t mask) {
  if (lane >= e->num_lanes) return -1;
  Lane* l = &e->lanes[lane];
  l->scripted = 1;
  if (frame) memcpy(l->frame, frame, FRAME_BYTES);
  if (palette) memcpy(l->palette, palette, PALETTE_BYTES);
  l->status = status;
  l->description[0] = generation;
  l->description[1] = mask;
  return 0;
}

/* Hands the lane back to the game, at a new episode from the seed. */
EXPORT int etg_test_engine_play_lane(Engine* e, uint64_t lane, uint32_t seed) {
  if (lane >= e->num_lanes) return -1;
  Lane* l = &e->lanes[lane];
  l->scripted = 0;
  l->reset_pending = 0;
  start_episode(e, l, seed);
  return 0;
}

/* The lane's current frame and palette addresses, and its background description. */
EXPORT const uint8_t* etg_test_engine_lane_frame(Engine* e, uint64_t lane) {
  return lane < e->num_lanes ? e->lanes[lane].frame : NULL;
}

EXPORT const uint8_t* etg_test_engine_lane_palette(Engine* e, uint64_t lane) {
  return lane < e->num_lanes ? e->lanes[lane].palette : NULL;
}

EXPORT const uint64_t* etg_test_engine_lane_background(Engine* e, uint64_t lane) {
  return lane < e->num_lanes ? e->lanes[lane].description : NULL;
}

EXPORT const uint8_t* etg_test_engine_lane_background_image(Engine* e, uint64_t lane) {
  return lane < e->num_lanes ? e->lanes[lane].background_image : NULL;
}

EXPORT uint64_t etg_test_engine_lane_status(Engine* e, uint64_t lane) {
  return lane < e->num_lanes ? e->lanes[lane].last_status : 0;
}

EXPORT const uint64_t* etg_test_engine_tile_rects(Engine* e) { return &e->tile_rects[0][0]; }

EXPORT void etg_test_engine_set_logging(Engine* e, int on) { atomic_store(&e->logging, on != 0); }

EXPORT uint64_t etg_test_engine_log_length(Engine* e) {
  pthread_mutex_lock(&e->log_lock);
  uint64_t n = e->log_length;
  pthread_mutex_unlock(&e->log_lock);
  return n;
}

/* Copies up to capacity entries, oldest first; returns how many. */
EXPORT uint64_t etg_test_engine_log_read(Engine* e, LogEntry* out, uint64_t capacity) {
  pthread_mutex_lock(&e->log_lock);
  uint64_t n = e->log_length < capacity ? e->log_length : capacity;
  if (n) memcpy(out, e->log, n * sizeof(LogEntry));
  pthread_mutex_unlock(&e->log_lock);
  return n;
}

EXPORT void etg_test_engine_log_clear(Engine* e) {
  pthread_mutex_lock(&e->log_lock);
  e->log_length = 0;
  pthread_mutex_unlock(&e->log_lock);
}
