#!/usr/bin/env python3
"""Fails when a file of src/ includes a header of a folder its stage library
does not build on.

The stages and what each builds on are the ones the top-level CMakeLists.txt
declares (vorlax_stage); configuring writes them to
<build>/stage_dependencies.txt as lines "folder:dependency,dependency".
Dependencies are transitive. The programs in src/apps may include any stage.
Usage: check_layering.py <source dir> <stage_dependencies.txt>
"""
import os
import re
import sys


def read_stages(path):
    direct = {}
    for line in open(path):
        line = line.strip()
        if not line:
            continue
        folder, _, deps = line.partition(':')
        direct[folder] = [d for d in deps.split(',') if d]
    closed = {}

    def close(folder, seen=()):
        if folder in closed:
            return closed[folder]
        if folder in seen:
            raise SystemExit('the stages depend on each other in a circle: ' + ' -> '.join(seen + (folder,)))
        reach = {folder}
        for d in direct.get(folder, []):
            reach |= close(d, seen + (folder,))
        closed[folder] = reach
        return reach

    for folder in direct:
        close(folder)
    return closed


def main():
    source_dir, stages_file = sys.argv[1], sys.argv[2]
    src = os.path.join(source_dir, 'src')
    reach = read_stages(stages_file)
    problems = []
    for entry in sorted(os.listdir(src)):
        path = os.path.join(src, entry)
        if os.path.isfile(path):
            problems.append('src/%s: a file at the top of src/ (each file belongs to a stage folder)' % entry)
    for folder_path, _, files in os.walk(src):
        rel = os.path.relpath(folder_path, src)
        stage = rel.split(os.sep)[0]
        if stage == '.':
            continue
        if stage != 'apps' and stage not in reach:
            problems.append('src/%s: a folder no stage library declares' % rel)
            continue
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            for number, line in enumerate(open(os.path.join(folder_path, name), errors='replace'), 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                target = m.group(1).split('/')[0]
                if '/' not in m.group(1) or not os.path.isdir(os.path.join(src, target)):
                    continue
                if stage == 'apps' or target in reach[stage]:
                    continue
                problems.append('src/%s/%s:%d includes %s, but the %s stage does not build on %s' %
                                (rel, name, number, m.group(1), stage, target))
    for p in problems:
        print(p)
    if problems:
        print('%d layering problems' % len(problems))
        return 1
    print('every include follows the stage dependencies')
    return 0


if __name__ == '__main__':
    sys.exit(main())
