#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""qtif-convert on a collection, as an archivist runs it: a generated tree
walked with -r, converted and extracted with one job and with many (outputs,
exit status, terminal lines and report identical) and in shares, converted in
place twice, and runs that are interrupted, killed outright, lose a worker or a file
midway, or fill the disk."""
import base64
import hashlib
import json
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from checks import check, finish  # noqa: E402
import qtif as qtif_files  # noqa: E402

convert, sample = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sample_bytes = open(sample, 'rb').read()
payload = sample_bytes[94 + 8:]  # the sample's PNG

# Root reads any folder; without the capability to override permissions it
# meets a locked folder as every other user does.
as_user = []
if os.geteuid() == 0 and shutil.which('setpriv'):
    as_user = ['setpriv', '--bounding-set', '-dac_override,-dac_read_search']
locked_folders_work = os.geteuid() != 0 or bool(as_user)


def qtif(codec, width, height, data, layout=0):
    return qtif_files.in_layout(codec, width, height, data, layout)


def png(width, height, seed):
    rng = random.Random(seed)
    rows = b''.join(b'\0' + bytes((x + y + (b & 0x0F)) & 0xFF for x, b in enumerate(rng.randbytes(width * 3)))
                    for y in range(height))
    chunk = lambda tag, data: struct.pack('>I', len(data)) + tag + data + struct.pack('>I', zlib.crc32(tag + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows, 1)) + chunk(b'IEND', b''))


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def snapshot(root):
    """Every file under root, by relative path, with its bytes."""
    files = {}
    for folder, dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            files[os.path.relpath(path, root)] = read(path)
    return files


def temporaries(root):
    return [os.path.join(f, n) for f, _, names in os.walk(root) for n in names if '.qtif-convert-' in n]


def strict_json(text):
    """A line as a strict reader (I-JSON) takes it: whole, UTF-8, and no
    surrogate or noncharacter in any string."""
    def strings(value):
        if isinstance(value, dict):
            return [s for k, v in value.items() for s in [k, *strings(v)]]
        return [value] if isinstance(value, str) else []
    line = json.loads(text)
    bad = [s for s in strings(line) for c in s
           if 0xD800 <= ord(c) < 0xE000 or 0xFDD0 <= ord(c) <= 0xFDEF or ord(c) & 0xFFFE == 0xFFFE]
    assert not bad, bad
    return line


def report(path):
    with open(path, 'rb') as f:
        text = f.read().decode('utf-8')
    assert text == '' or text.endswith('\n'), text[-200:]
    return [strict_json(line) for line in text.splitlines()]


def exact(line, key):
    """A path of the report as the bytes it names, in Python's file-name form."""
    base64_form = line.get(key + '_base64')
    return os.fsdecode(base64.b64decode(base64_form)) if base64_form else line[key]


def by_input(lines):
    return {exact(line, 'input'): line for line in lines}


tmp = tempfile.mkdtemp()


def run(*args, **kwargs):
    return subprocess.run(as_user + [convert, *args], capture_output=True, cwd=tmp, **kwargs)


try:
    jpeg_source = os.path.join(tmp, 'scratch', 'sample.png')
    put(jpeg_source, payload)
    jpeg_path = os.path.join(tmp, 'scratch', 'sample.jpg')
    subprocess.run([convert, '-f', 'jpeg', '-O', jpeg_path, jpeg_source], check=True, capture_output=True)
    jpeg = read(jpeg_path)

    # The collection: a few dozen files, what each should become.
    expect = {}

    def add(path, data, outcome):
        put(os.path.join(tmp, path), data)
        if outcome:
            expect[path] = outcome

    add('in/a.qtif', sample_bytes, 'converted')
    add('in/b jpeg.qif', qtif(b'jpeg', 96, 64, jpeg, layout=1), 'converted')
    add('in/caf\udce9.qtif', sample_bytes, 'converted')  # a Latin-1 name, no UTF-8
    add('in/non\ufffe.qtif', sample_bytes, 'converted')  # UTF-8, but no text
    add('in/notes.txt', b'Disc 1: holiday stills\n', 'skipped')
    add('in/plain.png', payload, 'converted')
    add('in/twin.qif', qtif(b'png ', 96, 64, payload, layout=1), 'converted')
    add('in/twin.qtif', sample_bytes, 'converted')  # twin.qif's output name too
    add('in/.hidden.qtif', sample_bytes, None)
    add('in/disc1/existing.qtif', sample_bytes, 'skipped')
    add('in/disc1/cut.qtif', sample_bytes[:120], 'failed')  # the picture's header cut
    # What this host's loader makes of half the bare picture (from standard
    # input, which goes through one): 2.42's keeps the rows it read, glycin's
    # nothing.
    short_loads = run('-O', os.path.join(tmp, 'scratch', 'short-out.png'), '-',
                      input=payload[:300 - 102]).returncode == 0
    add('in/disc1/short.qtif', sample_bytes[:300], 'converted' if short_loads else 'failed')
    add('in/disc1/garbage.qtif', qtif_files.atom(b'idat', b'not a picture at all'), 'failed')
    add('in/disc1/raw.qtif', qtif(b'raw ', 4, 3, bytes(range(36))), None)  # as far as the module's codecs go
    for i in range(24):
        data = [sample_bytes, qtif(b'png ', 96, 64, payload, 2), qtif(b'jpeg', 96, 64, jpeg, 1),
                qtif(b'jpeg', 96, 64, jpeg, 0)][i % 4]
        add(f'in/disc1/deep/er/d{i:02}.qtif', data, 'converted')
    add('in/disc2/e.qtif', sample_bytes, 'converted')
    add('in/disc2/empty.qtif', b'', 'failed')
    add('in/notes-only/readme.txt', b'nothing to see', 'skipped')
    add('in/notes-only/blank.txt', b'', 'skipped')  # empty, and its name says it is no picture
    add('in/locked/f.qtif', sample_bytes, None)
    os.symlink('..', os.path.join(tmp, 'in/disc1/loop'))
    expect['in/disc1/loop'] = 'skipped'
    os.symlink('disc2', os.path.join(tmp, 'in/alias'))
    expect['in/alias'] = 'skipped'
    os.symlink('nowhere', os.path.join(tmp, 'in/broken'))
    expect['in/broken'] = 'skipped'
    if locked_folders_work:
        os.chmod(os.path.join(tmp, 'in/locked'), 0)
        expect['in/locked'] = 'failed'

    def fresh_output(name):
        shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
        put(os.path.join(tmp, name, 'disc1', 'existing.png'), b'precious')

    def converted_with(jobs, extra=()):
        fresh_output('out')
        r = run('-r', '-o', 'out', '--report', 'report.jsonl', *jobs, *extra, 'in')
        return r, read(os.path.join(tmp, 'report.jsonl')), snapshot(os.path.join(tmp, 'out'))

    def seen_as(converted):
        r, report_text, outputs = converted
        return r.returncode, r.stdout, r.stderr, report_text, outputs

    # One job, then many: the same in every respect.
    one = converted_with(['-j', '1'])
    r, report_text, outputs = one
    lines = report(os.path.join(tmp, 'report.jsonl'))
    seen = by_input(lines)
    check('exit status 1: some files failed', r.returncode == 1, r.stderr)
    check('one report line for each input', len(lines) == len(seen) and
          set(expect) <= set(seen) and not any('hidden' in k for k in seen), sorted(seen))
    wrong = {k: (seen.get(k, {}).get('outcome'), v) for k, v in expect.items() if seen.get(k, {}).get('outcome') != v}
    check('each input has the outcome it should', not wrong, wrong)
    check('a converted line carries everything',
          seen['in/a.qtif'] == {'input': 'in/a.qtif', 'input_base64': None, 'outcome': 'converted',
                                'output': 'out/a.png', 'output_base64': None, 'format': 'qtif', 'picture': 'png',
                                'codec': 'png ', 'width': 96, 'height': 64, 'message': None},
          seen['in/a.qtif'])
    if short_loads:
        check('a picture cut short converts with a warning',
              seen['in/disc1/short.qtif']['message'] == 'warning: the image data is cut short by 182 bytes',
              seen['in/disc1/short.qtif'])
    check('a failed line says why', 'Unrecognized image file format' in (seen['in/disc1/garbage.qtif']['message'] or ''),
          seen['in/disc1/garbage.qtif'])
    check('a failed line names no output, even one that was planned',
          all(line['output'] is None for line in lines if line['outcome'] == 'failed') and
          seen['in/disc1/cut.qtif']['outcome'] == 'failed', [line for line in lines if line['outcome'] == 'failed'])
    check('an empty file fails, and says so', seen['in/disc2/empty.qtif']['message'] == 'the file is empty',
          seen['in/disc2/empty.qtif'])
    for name, output in [('in/caf\udce9.qtif', 'out/caf\udce9.png'), ('in/non\ufffe.qtif', 'out/non\ufffe.png')]:
        line = seen[name]
        check(f'{name!a}: a readable name, and its exact bytes beside it',
              line['input'] == name.replace('\udce9', '\ufffd').replace('\ufffe', '\ufffd') and
              exact(line, 'output') == output and line['outcome'] == 'converted', line)
    check('two inputs that would write one name: each named after its whole name, as the report says',
          seen['in/twin.qif']['output'] == 'out/twin.qif.png' and seen['in/twin.qtif']['output'] == 'out/twin.qtif.png'
          and 'twin.png' not in outputs and outputs.get('twin.qif.png', b'').startswith(b'\x89PNG') and
          outputs.get('twin.qtif.png', b'').startswith(b'\x89PNG'), (seen['in/twin.qif'], seen['in/twin.qtif']))
    check('loops, links to walked folders and broken links are told apart',
          'loop' in seen['in/disc1/loop']['message'] and 'already walked' in seen['in/alias']['message'] and
          'broken' in seen['in/broken']['message'], [seen[k]['message'] for k in ('in/disc1/loop', 'in/alias', 'in/broken')])
    if locked_folders_work:
        check('a locked folder is reported and the walk goes on', 'cannot read the folder' in seen['in/locked']['message'],
              seen['in/locked'])
    check('the folders are recreated under -o, and only where there is an output',
          'disc1/deep/er/d00.png' in outputs and 'disc2/e.png' in outputs and
          not os.path.exists(os.path.join(tmp, 'out', 'notes-only')), sorted(outputs))
    check('an existing output is left as it was', outputs.get('disc1/existing.png') == b'precious')
    check('every output is a whole picture', all(v.startswith(b'\x89PNG') and v.endswith(b'IEND\xaeB`\x82')
                                                 for k, v in outputs.items() if k != 'disc1/existing.png'))
    counts = {o: sum(line['outcome'] == o for line in lines) for o in ('converted', 'skipped', 'failed')}
    check('the summary counts each outcome',
          f'{counts["failed"]} of {len(lines)} files failed; {counts["converted"]} converted, '
          f'{counts["skipped"]} skipped' in r.stderr.decode(), r.stderr)
    check('no temporary file is left', not temporaries(tmp), temporaries(tmp))

    for label, jobs in [('-j 7', ['-j', '7']), ('the default jobs', [])]:
        other = converted_with(jobs)
        check(f'{label}: exit status, lines and report as with -j 1', seen_as(other)[:4] == seen_as(one)[:4],
              other[0].stderr)
        check(f'{label}: outputs byte for byte as with -j 1', other[2] == one[2], set(other[2]) ^ set(one[2]))

    # Shares, as machines of a cluster run them, one after another here: each
    # input is converted by exactly one share, the one that the SHA-256 of its
    # path below the walked folder gives, and the shares' reports and outputs
    # together are one run's.
    def share_by_hash(line, n):
        key = os.fsencode(os.path.relpath(exact(line, 'input'), 'in'))
        return int.from_bytes(hashlib.sha256(key).digest()[:8], 'big') % n + 1

    for n in (3, 1):
        fresh_output('out')
        reports = []
        for k in range(1, n + 1):
            run('-r', '-o', 'out', '--report', f'share{k}.jsonl', '--shard', f'{k}/{n}', 'in')
            reports.append(read(os.path.join(tmp, f'share{k}.jsonl')))
        shares = [report(os.path.join(tmp, f'share{k}.jsonl')) for k in range(1, n + 1)]
        inputs = [exact(line, 'input') for lines_of_share in shares for line in lines_of_share]
        check(f'{n} shares: every input in exactly one, and none of them empty',
              sorted(inputs) == sorted(seen) and len(set(inputs)) == len(inputs) and all(shares),
              [len(lines_of_share) for lines_of_share in shares])
        check(f'{n} shares: each input in the share its hash gives',
              all(share_by_hash(line, n) == k for k, lines_of_share in enumerate(shares, 1) for line in lines_of_share))
        check(f'{n} shares: their reports joined are one run\'s, apart from order',
              sorted(b''.join(reports).splitlines()) == sorted(report_text.splitlines()))
        check(f'{n} shares: their outputs are one run\'s', snapshot(os.path.join(tmp, 'out')) == outputs)

    # Extraction, with one job and many.
    extracted = [converted_with(jobs, ['--extract']) for jobs in (['-j', '1'], ['-j', '7'])]
    check('--extract: -j 7 as -j 1', seen_as(extracted[0]) == seen_as(extracted[1]), extracted[1][0].stderr)
    ex = by_input(report(os.path.join(tmp, 'report.jsonl')))
    out = extracted[0][2]
    check('--extract: the payloads, byte for byte, named by format',
          out.get('a.png') == payload and out.get('b jpeg.jpg') == jpeg and out.get('disc1/deep/er/d02.jpg') == jpeg and
          ex['in/b jpeg.qif']['outcome'] == 'extracted' and ex['in/b jpeg.qif']['picture'] == 'jpeg', sorted(out))
    check('--extract: files that are no QTIF are skipped in a walk',
          ex['in/plain.png']['outcome'] == 'skipped' and 'not a QTIF file' in ex['in/plain.png']['message'],
          ex['in/plain.png'])
    check("--extract: QuickTime's own codecs point to conversion",
          ex['in/disc1/raw.qtif']['outcome'] == 'skipped' and 'convert it instead' in ex['in/disc1/raw.qtif']['message'],
          ex['in/disc1/raw.qtif'])

    # --only-qtif leaves other pictures alone.
    r, _, out = converted_with(['--only-qtif'])
    only = by_input(report(os.path.join(tmp, 'report.jsonl')))
    check('--only-qtif skips other pictures', only['in/plain.png']['outcome'] == 'skipped' and
          only['in/plain.png']['message'] == 'not a QTIF file' and 'plain.png' not in out, only['in/plain.png'])

    # An output folder inside the walked tree is not walked, and says so.
    for path in ['nested/a.qtif', 'nested/sub/b.qtif', 'nested/converted/c.qtif']:
        put(os.path.join(tmp, path), sample_bytes)
    r = run('-r', '-o', 'nested/converted', '--report', 'nested.jsonl', 'nested')
    nested = by_input(report(os.path.join(tmp, 'nested.jsonl')))
    check('an output folder inside the tree: reported as skipped, the rest converted',
          r.returncode == 0 and nested['nested/converted']['outcome'] == 'skipped' and
          'output folder' in nested['nested/converted']['message'] and
          nested['nested/sub/b.qtif']['outcome'] == 'converted' and len(nested) == 3 and
          b'3 files: 2 converted, 1 skipped' in r.stderr and
          not os.path.exists(os.path.join(tmp, 'nested/converted/converted')), (r.stderr, nested))

    # In place, twice: the second run finds every output there and converts nothing.
    shutil.copytree(os.path.join(tmp, 'in', 'disc1', 'deep'), os.path.join(tmp, 'inplace'))
    first = run('-r', 'inplace')
    second = run('-r', '--report', 'again.jsonl', 'inplace')
    again = report(os.path.join(tmp, 'again.jsonl'))
    check('in place: outputs beside the inputs', first.returncode == 0 and
          os.path.exists(os.path.join(tmp, 'inplace', 'er', 'd05.png')), first.stderr)
    check('in place, again: nothing converted, nothing failed', second.returncode == 0 and
          {line['outcome'] for line in again} == {'skipped'} and
          b'0 converted' not in second.stderr and b'skipped' in second.stderr, second.stderr)
    # An original PNG beside a QTIF of its name is an input too, which even --force leaves alone.
    put(os.path.join(tmp, 'inplace', 'pair.qtif'), sample_bytes)
    put(os.path.join(tmp, 'inplace', 'pair.png'), payload)
    forced = run('-r', '--force', '--report', 'forced.jsonl', 'inplace')
    pair = by_input(report(os.path.join(tmp, 'forced.jsonl')))
    check('--force never replaces another input',
          pair['inplace/pair.qtif']['message'] == 'its output would replace inplace/pair.png, another input' and
          pair['inplace/pair.png']['outcome'] == 'skipped' and
          read(os.path.join(tmp, 'inplace', 'pair.png')) == payload, pair.get('inplace/pair.qtif'))

    # Inputs that would write one name take their whole names instead, with a
    # number where two walked folders give the same one, and never a name that
    # another input keeps; the next run finds them all under those names.
    for path, data in [('names/a/p.jpg', jpeg), ('names/a/p.png', payload), ('names/a/x.qtif', sample_bytes),
                       ('names/a/x.qif', qtif(b'png ', 96, 64, payload, layout=1)), ('names/b/x.qtif', sample_bytes)]:
        put(os.path.join(tmp, path), data)
    run('-f', 'bmp', '-O', os.path.join(tmp, 'names/a/x.qif.bmp'), jpeg_source)
    named = [run('-r', '-o', 'named', '--report', 'named.jsonl', 'names/a', 'names/b') for _ in range(2)]
    again = by_input(report(os.path.join(tmp, 'named.jsonl')))
    check('names of their own, as the report says, found again by the next run',
          named[0].returncode == 0 and sorted(os.listdir(os.path.join(tmp, 'named'))) ==
          ['p.jpg.png', 'p.png.png', 'x.qif-2.png', 'x.qif.png', 'x.qtif-2.png', 'x.qtif.png'] and
          {k: (v['outcome'], v['output']) for k, v in again.items()} ==
          {'names/a/p.jpg': ('skipped', 'named/p.jpg.png'), 'names/a/p.png': ('skipped', 'named/p.png.png'),
           'names/a/x.qif': ('skipped', 'named/x.qif-2.png'), 'names/a/x.qif.bmp': ('skipped', 'named/x.qif.png'),
           'names/a/x.qtif': ('skipped', 'named/x.qtif.png'), 'names/b/x.qtif': ('skipped', 'named/x.qtif-2.png')},
          (named[0].stdout, again))

    # A larger collection, for runs that are stopped midway.
    pictures = [qtif(b'png ', w, h, png(w, h, seed), seed) for seed, (w, h) in enumerate([(640, 480), (640, 480),
                                                                                         (320, 240)])]
    for i in range(60):
        put(os.path.join(tmp, 'big', f'part{i % 3}', f'p{i:02}.qtif'), pictures[i % 3])
    reference = run('-q', '-r', '-o', 'reference', 'big')
    reference_files = snapshot(os.path.join(tmp, 'reference'))
    check('the larger collection converts', reference.returncode == 0 and len(reference_files) == 60,
          reference.stderr)

    def report_being_written(report_path):
        """The temporary file beside the report that a run writes it in."""
        folder, name = os.path.split(report_path)
        found = [n for n in os.listdir(folder) if n.startswith(f'.{name}.qtif-convert-') and n.endswith('.tmp')]
        return os.path.join(folder, found[0]) if found else None

    def started(report_path, lines=2, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            being_written = report_being_written(report_path)
            try:
                if being_written and read(being_written).count(b'\n') >= lines:
                    return True
            except FileNotFoundError:
                pass  # the run ended and renamed it
            time.sleep(0.005)
        return False

    def stat_of(pid):
        """A process's state, parent and process group; None once it is gone."""
        try:
            with open(f'/proc/{pid}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            return fields[0], int(fields[1]), int(fields[2])
        except (OSError, ValueError, IndexError):
            return None

    def group(p):
        return [pid for pid in map(int, filter(str.isdigit, os.listdir('/proc')))
                if (stat_of(pid) or (0, 0, 0))[2] == p.pid]

    def frozen(p, timeout=60):
        """Stops the run's whole group and waits until each of its processes
        has stopped, so that none is midway through a step: FALSE when the
        run ended first."""
        os.killpg(p.pid, signal.SIGSTOP)
        deadline = time.monotonic() + timeout
        while p.poll() is None and time.monotonic() < deadline:
            if all((stat_of(pid) or ('X',))[0] in 'tTZX' for pid in group(p)):
                return True
            time.sleep(0.002)
        return False

    def ended(pids, timeout=60):
        """Waits until each process has ended: a killed worker may still be
        on its way out once its parent has been reaped."""
        watch = select.poll()
        waiting = set()
        for pid in pids:
            try:
                fd = os.pidfd_open(pid)
            except OSError:
                continue  # already gone
            watch.register(fd, select.POLLIN)
            waiting.add(fd)
        deadline = time.monotonic() + timeout
        while waiting and time.monotonic() < deadline:
            for fd, _ in watch.poll(max(1, int((deadline - time.monotonic()) * 1000))):
                watch.unregister(fd)
                waiting.discard(fd)
                os.close(fd)
        for fd in waiting:
            os.close(fd)
        return not waiting

    def stopped_run(name, stop, jobs='2', ready=lambda name: True):
        """A run that `stop` meets midway: it acts on the run frozen, so that
        the run cannot end before it, then lets the run go on. A run that
        ended, or got too far, before it froze is run again."""
        report_path = os.path.join(tmp, name + '.jsonl')
        for attempt in range(5):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
            p = subprocess.Popen(as_user + [convert, '-q', '-r', '-j', jobs, '-o', name, '--report', report_path,
                                            'big'], cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 start_new_session=True)
            midway = started(report_path) and frozen(p) and ready(name)
            if midway:
                stop(p)
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGCONT)
            out, err = p.communicate(timeout=120)
            if midway:
                break
        check(f'{name}: the run was met midway', midway)
        return p.returncode, err.decode(), report(report_path), snapshot(os.path.join(tmp, name))

    def complete_and_reported(name, code, err, lines, files):
        converted = {os.path.relpath(line['output'], name) for line in lines if line['outcome'] == 'converted'}
        check(f'{name}: only complete outputs, each as a full run makes it',
              all(reference_files.get(k) == v for k, v in files.items()), sorted(files))
        check(f'{name}: the report lists exactly the outputs written', converted == set(files),
              set(files) ^ converted)
        check(f'{name}: no temporary file is left', not temporaries(os.path.join(tmp, name)),
              temporaries(os.path.join(tmp, name)))

    # Ctrl-C reaches the whole process group.
    code, err, lines, files = stopped_run('interrupted', lambda p: os.killpg(p.pid, signal.SIGINT))
    check('Ctrl-C: stops with 130 and says how far it got',
          code == 130 and re.search(r'interrupted after \d+ of 60 files', err) and len(files) < 60, (code, err))
    complete_and_reported('interrupted', code, err, lines, files)
    # A signal to the converter alone reaches its workers through it.
    code, err, lines, files = stopped_run('terminated', lambda p: os.kill(p.pid, signal.SIGTERM))
    check('SIGTERM to the converter alone: stops with 143', code == 143 and len(files) < 60, (code, err))
    complete_and_reported('terminated', code, err, lines, files)

    # A worker that dies takes only its own file with it.
    def kill_a_worker(p):
        for worker in [pid for pid in group(p) if pid != p.pid][:1]:
            os.kill(worker, signal.SIGKILL)

    code, err, lines, files = stopped_run('worker-killed', kill_a_worker)
    lost = [line for line in lines if line['outcome'] == 'failed']
    check('a killed worker: its file fails, every other one converts',
          len(lines) == 60 and len(lost) <= 1 and len(files) == 60 - len(lost) and code == (1 if lost else 0) and
          all('stopped on this file' in line['message'] for line in lost), (code, err, lost))
    complete_and_reported('worker-killed', code, err, lines, files)

    # A run killed outright leaves its temporary files; the next run over the
    # same output folder removes them, and only them: never those of a run
    # that is still writing, here one that is stopped.
    shutil.rmtree(os.path.join(tmp, 'killed'), ignore_errors=True)
    put(os.path.join(tmp, 'killed', 'part0', '.p00.qtif-convert-notes.tmp'), b'not a leftover')
    previous_report = b'{"input": "the last run"}\n'
    put(os.path.join(tmp, 'killed.jsonl'), previous_report)
    p = subprocess.Popen(as_user + [convert, '-q', '-r', '-j', '2', '-o', 'killed', '--report', 'killed.jsonl', 'big'],
                         cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    left = []
    deadline = time.monotonic() + 60
    while not left and p.poll() is None and time.monotonic() < deadline:
        if [t for t in temporaries(os.path.join(tmp, 'killed')) if 'notes' not in t] and frozen(p):
            left = [t for t in temporaries(os.path.join(tmp, 'killed')) if 'notes' not in t]
            if not left:
                os.killpg(p.pid, signal.SIGCONT)
        time.sleep(0.002)
    beside = run('-q', '-r', '-o', 'killed', 'big')
    kept = all(os.path.exists(t) for t in left)
    killed = group(p)
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGKILL)
    p.wait()
    check('a killed run: each of its processes ends', ended(killed))
    report_left = report_being_written(os.path.join(tmp, 'killed.jsonl'))
    check('a killed run: the last report as it was, the new one beside it unfinished',
          read(os.path.join(tmp, 'killed.jsonl')) == previous_report and report_left is not None, report_left)
    left += [report_left] if report_left else []
    gone = subprocess.Popen(['true'])
    gone.wait()
    old_leftover = os.path.join(tmp, 'killed', 'part1', f'.p01.qtif-convert-{gone.pid}.tmp')  # as earlier versions named it
    put(old_leftover, b'')
    after = run('-q', '-r', '-o', 'killed', '--report', 'after.jsonl', 'big')
    check('a stopped run: caught with a temporary file', left, p.returncode)
    check("a run beside a stopped one leaves the stopped one's temporary files",
          kept and beside.returncode == 0 and b'removed' not in beside.stderr, beside.stderr)
    removed = sorted(os.path.normpath(path) for path in
                     re.findall(rb'removed (\S+), a temporary file that a killed run left', after.stderr))
    check('after SIGKILL: the next run removes the leftovers and names them',
          removed == sorted(os.fsencode(os.path.relpath(t, tmp)) for t in left + [old_leftover]) and
          not any(os.path.exists(t) for t in left + [old_leftover]), (after.stderr, left))
    check('after SIGKILL: nothing else is removed, and every output is whole',
          os.path.exists(os.path.join(tmp, 'killed', 'part0', '.p00.qtif-convert-notes.tmp')) and
          snapshot(os.path.join(tmp, 'killed')) == dict(reference_files, **{'part0/.p00.qtif-convert-notes.tmp':
                                                                            b'not a leftover'}),
          sorted(snapshot(os.path.join(tmp, 'killed'))))

    # A parent killed outright takes its workers with it: here one that waits
    # for its input, a pipe, would otherwise wait for ever and then convert it.
    fifo = os.path.join(tmp, 'pipe.qtif')
    os.mkfifo(fifo)
    shutil.rmtree(os.path.join(tmp, 'orphan'), ignore_errors=True)
    p = subprocess.Popen(as_user + [convert, '-q', '-o', 'orphan', fifo], cwd=tmp, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    writer = None
    deadline = time.monotonic() + 60
    while writer is None and time.monotonic() < deadline:
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # fails until the worker opens it
        except OSError:
            time.sleep(0.005)
    os.kill(p.pid, signal.SIGKILL)
    p.wait()
    watch = select.poll()
    if writer is not None:
        watch.register(writer, select.POLLERR)
    ended = writer is not None and watch.poll(60000)
    check('the parent killed: its worker ends at once, writing nothing',
          ended and not os.listdir(os.path.join(tmp, 'orphan')), (writer, os.listdir(os.path.join(tmp, 'orphan'))))
    if writer is not None:
        os.close(writer)
    os.unlink(fifo)

    # A file that vanishes once the walk has listed it.
    last = os.path.join(tmp, 'big', 'part2', 'p59.qtif')
    # Frozen before the last file is handed out: each worker has one file at a time.
    code, err, lines, files = stopped_run('vanished', lambda p: os.unlink(last),
                                          ready=lambda name: len(snapshot(os.path.join(tmp, name))) <= 57)
    gone = by_input(lines).get('big/part2/p59.qtif', {})
    check('a vanished file is reported and skipped', code == 0 and gone.get('outcome') == 'skipped' and
          gone.get('message') == 'vanished during the run' and len(files) == 59, (code, err, gone))
    put(last, pictures[59 % 3])

    # No room for the outputs: a file size limit stands in for a full disk.
    shutil.rmtree(os.path.join(tmp, 'full'), ignore_errors=True)
    limit = max(len(v) for v in reference_files.values()) // 2
    small = sum(len(v) <= limit for v in reference_files.values())
    full = subprocess.run(as_user + [convert, '-q', '-r', '-o', 'full', '--report', 'full.jsonl', 'big'], cwd=tmp,
                          capture_output=True, text=True,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    lines = report(os.path.join(tmp, 'full.jsonl'))
    files = snapshot(os.path.join(tmp, 'full'))
    check('a full disk: the outputs that do not fit fail, the others are whole',
          full.returncode == 1 and len(files) == small and all(reference_files.get(k) == v for k, v in files.items()) and
          all('File too large' in line['message'] for line in lines if line['outcome'] == 'failed') and
          sum(line['outcome'] == 'failed' for line in lines) == 60 - small and 0 < small < 60,
          (full.stderr[-500:], small, len(files)))
    check('a full disk: no temporary file is left', not temporaries(os.path.join(tmp, 'full')))
    # The report itself on a full disk: whole lines only, and the run says it is incomplete.
    limit = 1000
    full = subprocess.run(as_user + [convert, '-q', '-r', '-o', 'full-report', '--report', 'full-report.jsonl', 'big'],
                          cwd=tmp, capture_output=True, text=True,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    lines = report(os.path.join(tmp, 'full-report.jsonl'))
    lost = re.search(r'the report full-report.jsonl is incomplete: its last (\d+) of 60 lines could not be written: '
                     r'File too large', full.stderr)
    check('a full disk under the report: whole lines, and the run says what is missing',
          full.returncode == 1 and 0 < len(lines) and lost and int(lost[1]) + len(lines) == 60 and
          list(by_input(lines)) == sorted(by_input(lines)), (full.stderr[-300:], len(lines)))

    # On a terminal: done/total, failures so far, and the time left, which is
    # estimated once a second has passed. The first input, a pipe, holds the
    # run until then however fast the rest converts.
    master, slave = pty.openpty()
    shutil.rmtree(os.path.join(tmp, 'tty'), ignore_errors=True)
    gate = os.path.join(tmp, 'gate.qtif')
    os.mkfifo(gate)
    p = subprocess.Popen(as_user + [convert, '-r', '-j', '1', '-o', 'tty', gate, 'big'], cwd=tmp,
                         stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    writer = None
    deadline = time.monotonic() + 60
    while writer is None and p.poll() is None and time.monotonic() < deadline:
        try:
            writer = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)  # fails until the worker opens it
        except OSError:
            time.sleep(0.005)
    time.sleep(1.1)  # the run's own threshold, not a wait for it to get somewhere
    if writer is not None:
        os.set_blocking(writer, True)
        os.write(writer, payload)
        os.close(writer)
    shown = b''
    try:
        while chunk := os.read(master, 4096):
            shown += chunk
    except OSError:
        pass
    os.close(master)
    p.wait()
    os.unlink(gate)
    check('progress line: done/total, failures and the time left',
          re.search(rb'\r\x1b\[K\[\d+/61\] 0 failed, \d+:\d\d left', shown), shown[-400:])
finally:
    locked = os.path.join(tmp, 'in', 'locked')
    if os.path.exists(locked):
        os.chmod(locked, 0o755)
    shutil.rmtree(tmp)

finish('collection')
