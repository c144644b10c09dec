"""Python callbacks that run in the middle of an entry's argument conversion:
a sequence whose iteration calls a function just before it yields one item,
and an object whose __index__ calls one."""

import collections.abc


class Triggering(collections.abc.Sequence):
    """A sequence that calls trigger() just before it yields item `at`."""

    def __init__(self, items, trigger, at=0):
        self.items = list(items.items if isinstance(items, Triggering) else items)
        self.trigger, self.at = trigger, at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        for i, item in enumerate(self.items):
            if i == self.at:
                self.trigger()
            yield item


class Index:
    """An integer whose __index__ calls trigger() first."""

    def __init__(self, value, trigger):
        self.value, self.trigger = value, trigger

    def __index__(self):
        self.trigger()
        return self.value
