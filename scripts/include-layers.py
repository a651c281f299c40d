#!/usr/bin/env python3
"""Layers of the engine's include graph.

Prints the number of layers (files on the longest chain of quoted includes, a .cpp file counted
above the headers it includes) with that chain, and fails when the graph has a cycle or when a
file of the stages below the engine object (engine/angles/, engine/report/, engine/tracking/)
includes the engine object's or the combiner's header. `npm test` runs it.
Usage: scripts/include-layers.py [engine folder]
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'engine')
includes = {}
for folder, _, names in os.walk(root):
    for name in names:
        if name.endswith(('.h', '.cpp')):
            path = os.path.join(folder, name)
            with open(path) as f:
                includes[os.path.relpath(path, root)] = re.findall(r'#include\s+"([^"]+)"', f.read())

depths = {}


def depth(f, stack=()):
    if f in stack:
        sys.exit('include cycle: ' + ' -> '.join(stack + (f,)))
    if f not in depths:
        depths[f] = 1 + max([depth(i, stack + (f,)) for i in includes[f] if i in includes] or [0])
    return depths[f]


top = max(sorted(includes), key=depth)
chain = [top]
while True:
    below = [i for i in includes[chain[-1]] if i in includes and depth(i) == depth(chain[-1]) - 1]
    if not below:
        break
    chain.append(below[0])
print(f'{depth(top)} layers: ' + ' -> '.join(chain))

objects = ('core/Algorithm.h', 'positioning/AoaRssiCombiner.h')
below = [f for f, inc in sorted(includes.items())
         if f.startswith(('angles/', 'report/', 'tracking/')) and any(o in inc for o in objects)]
for f in below:
    print(f'a file below the engine object includes it: {f}')
sys.exit(1 if below else 0)
