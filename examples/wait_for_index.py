#!/usr/bin/env python3
"""Applies a profile saved by `quillon-cli config --save` to a slot, waits
for an index pulse on a channel and prints the position it latched.

    python3 wait_for_index.py PROFILE [SLOT [CHANNEL]]
"""
import sys

import quillon


def main(profile: str, slot: int = 0, channel: int = 0) -> int:
    module = quillon.Module(slot)  # opens the slot without changing the module
    print(f"slot {slot}: {module.generation}; {module.apply_warning()}")
    module.apply(profile)  # checked whole first: nothing is sent for a bad one
    events = module.events(timeout=60)  # from now on
    print(f"waiting for an index pulse on channel {channel}", flush=True)
    for event in events:
        if event.channel != channel:
            continue
        if event.kind == "index_latched":
            print(f"channel {channel} latched position {event.value}")
            return 0
        if event.kind == "index_flag":  # a Vorell latches a flag, not a position
            print(f"channel {channel} index flag set near position {event.value}")
            return 0
    print("no index pulse within 60 s", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], *(int(argument) for argument in sys.argv[2:4])))
