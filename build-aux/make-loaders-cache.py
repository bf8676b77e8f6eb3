#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Writes a loaders cache for the freshly built module and host loaders named one by one.

The host's query tool runs its own sanity check of each module's descriptor,
so a module that the host would refuse is missing from the cache; that, or any
other QTIF module in it, fails the build.
"""
import argparse
import os
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--query-tool', required=True)
    parser.add_argument('--output', required=True)
    parser.add_argument('--module', required=True, help='the freshly built QTIF module')
    parser.add_argument('--host-dir', required=True, help="the host's module directory")
    parser.add_argument('--host', action='append', default=[],
                        help='a host loader by format name (gif, bmp, ...)')
    parser.add_argument('--all-host', action='store_true',
                        help="every host loader but the host's own QTIF one")
    parser.add_argument('--preload', help='a library the query tool must load first')
    parser.add_argument('--depfile', help='a depfile naming the host module directory and the modules listed')
    args = parser.parse_args()

    module = os.path.abspath(args.module)
    own_name = os.path.basename(module)
    hosts = [os.path.join(args.host_dir, f'libpixbufloader-{name}.so') for name in args.host]
    if args.all_host and os.path.isdir(args.host_dir):
        hosts += sorted(os.path.join(args.host_dir, f) for f in os.listdir(args.host_dir)
                        if f.endswith('.so') and f != own_name)
    hosts = [h for h in dict.fromkeys(hosts) if os.path.basename(h) != own_name and os.path.exists(h)]

    env = dict(os.environ)
    if args.preload:
        env['LD_PRELOAD'] = args.preload
        env['ASAN_OPTIONS'] = 'detect_leaks=0'
    result = subprocess.run([args.query_tool, module] + hosts, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        sys.exit(f'{args.query_tool} failed: {result.stderr}')
    cache = result.stdout
    listed = [line.strip('"') for line in cache.splitlines() if line.startswith('"/')]
    if module not in listed:
        sys.exit(f'the host refused {module}:\n{result.stderr}')
    strays = [m for m in listed if os.path.basename(m) == own_name and m != module]
    if strays:
        sys.exit(f'another QTIF module slipped into the cache: {strays}')
    with open(args.output, 'w', encoding='utf-8') as out:
        out.write(cache)
    if args.depfile:
        # The directory too: a loader the host gains changes its time, and the
        # cache is made again on the next build.
        with open(args.depfile, 'w', encoding='utf-8') as out:
            out.write(args.output + ': ' + ' '.join(p.replace(' ', '\\ ') for p in [args.host_dir] + hosts) + '\n')


if __name__ == '__main__':
    main()
