#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Installing and uninstalling as the README says, never into the system:

- a staged install of this build puts exactly the expected files under the
  prefix, updates nothing, and uninstalling removes them all;
- the README's commands configure a build directory of their own that
  installs into the host's module directory (staged here), and warn, at
  configure and at install time, when a Debian package owns the module's path
  (dpkg is faked);
- a real install into a private prefix compiles its MIME database, the
  README's cache of one's own lets the host thumbnail a .qti file with it,
  and build-aux/uninstall.py leaves nothing behind, or says what it could
  not remove;
- over a system-like prefix whose packaged module is diverted, post-install
  and uninstall update the loaders cache and the MIME database and put the
  packaged copy back, leaving the prefix byte for byte as it was;
- a private prefix or a named module directory keeps every file inside it.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from checks import check, finish  # noqa: E402

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
aux = os.path.join(source, 'build-aux')

# What the README tells a user to run, after the Quick start has made build/.
README_INSTALL = ('meson setup build-install --prefix=/usr && meson compile -C build-install && '
                  'sudo meson install -C build-install')
README_UNINSTALL = 'sudo build-aux/uninstall.py build-install'
README_HOME_INSTALL = ('meson setup build-home --prefix=$HOME/.local && meson compile -C build-home && '
                       'meson install -C build-home')
README_DIVERT = ('sudo dpkg-divert --local --rename --add '
                 '"$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)/libpixbufloader-qtif.so"')


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def host_moduledir(prefix=None):
    define = [f'--define-variable=prefix={prefix}'] if prefix else []
    return run(['pkg-config'] + define + ['--variable=gdk_pixbuf_moduledir', 'gdk-pixbuf-2.0'],
               check=True).stdout.strip()


def pkg_variable(name):
    return run(['pkg-config', f'--variable={name}', 'gdk-pixbuf-2.0'], check=True).stdout.strip()


def option(where, name):
    options = json.loads(run(['meson', 'introspect', '--buildoptions', where], check=True).stdout)
    return next(o['value'] for o in options if o['name'] == name)


def installed(where):
    return json.loads(run(['meson', 'introspect', '--installed', where], check=True).stdout)


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def snapshot(root):
    """Every file and directory under `root`, with the files' bytes."""
    state = {}
    for d, dirs, fs in os.walk(root):
        for name in dirs:
            state[os.path.relpath(os.path.join(d, name), root) + '/'] = None
        for name in fs:
            with open(os.path.join(d, name), 'rb') as f:
                state[os.path.relpath(os.path.join(d, name), root)] = f.read()
    return state


def module_path(where):
    return next(d for d in installed(where).values() if d.endswith('/libpixbufloader-qtif.so'))


FAKE_DPKG = r'''#!/usr/bin/env python3
# dpkg-query -S and dpkg-divert, answering from the JSON file $FAKE_DPKG_STATE:
# {"owners": {path: package}, "diversions": {path: diverted-to}}.
import json, os, sys
state_path = os.environ['FAKE_DPKG_STATE']
state = json.load(open(state_path))
tool, args = os.path.basename(sys.argv[0]), sys.argv[1:]
path = args[-1]
to = state['diversions'].get(path)
if tool == 'dpkg-query' and args[0] == '-S':
    if path not in state['owners']:
        sys.exit(f'dpkg-query: no path found matching pattern {path}')
    if to:
        print(f'diversion by LOCAL from: {path}\ndiversion by LOCAL to: {to}')
    print(f"{state['owners'][path]}: {path}")
elif tool == 'dpkg-divert' and args[0] == '--listpackage':
    if to:
        print('LOCAL')
elif tool == 'dpkg-divert' and args[:3] == ['--local', '--rename', '--add']:
    state['diversions'][path] = path + '.distrib'
    os.rename(path, path + '.distrib')
elif tool == 'dpkg-divert' and args[:3] == ['--local', '--rename', '--remove']:
    del state['diversions'][path]
    os.rename(to, path)
else:
    sys.exit(f'fake {tool}: unexpected {args}')
json.dump(state, open(state_path, 'w'))
'''


def fake_dpkg(scratch, owners, diversions=None):
    """An environment whose dpkg knows `owners` and `diversions`."""
    bindir = os.path.join(scratch, 'fake-bin')
    os.makedirs(bindir, exist_ok=True)
    for tool in ('dpkg-query', 'dpkg-divert'):
        with open(os.path.join(bindir, tool), 'w', encoding='utf-8') as f:
            f.write(FAKE_DPKG)
        os.chmod(os.path.join(bindir, tool), 0o755)
    state = os.path.join(scratch, 'fake-dpkg.json')
    with open(state, 'w', encoding='utf-8') as f:
        json.dump({'owners': owners, 'diversions': diversions or {}}, f)
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ['PATH'], FAKE_DPKG_STATE=state)
    # As a user runs it, even when the package build runs the tests.
    env.pop('DEB_RULES_REQUIRES_ROOT', None)
    return env


def build_install_targets(where, env):
    targets = json.loads(run(['meson', 'introspect', '--targets', where], check=True).stdout)
    outputs = [os.path.relpath(f, where) for t in targets if t['installed'] for f in t['filename']]
    return run(['ninja', '-C', where] + outputs, env=env)


def readme_blocks(readme, heading):
    """The shell blocks of the README's section under `heading`."""
    section = readme[readme.index(heading) + len(heading):]
    section = section[:section.index('\n#')]
    return [block.split('\n```')[0] for block in section.split('```sh\n')[1:]]


def uninstall(where, env, wrap=None):
    script = os.path.join(aux, 'uninstall.py')
    argv = [sys.executable, script, where] if wrap is None else [sys.executable, '-c', wrap, script, where]
    return run(argv, env=env)


# 1. This build, staged. Its logs are the user's, so they are put back.
logs = [os.path.join(build, 'meson-logs', name) for name in ('install-log.txt', 'post-install.txt',
                                                             'post-install.json')]
saved = {}
for log in logs:
    if os.path.exists(log):
        with open(log, 'rb') as f:
            saved[log] = f.read()
prefix = option(build, 'prefix')
host_thumbnailer = os.path.join(pkg_variable('bindir'), 'gdk-pixbuf-thumbnailer')
# The entry, for either thumbnailer: auto picks gdk-pixbuf's where the host
# has it, else glycin's where the glycin loader is built.
thumbnailer = option(build, 'thumbnailer') in ('gdk-pixbuf', 'glycin') or (
    option(build, 'thumbnailer') == 'auto' and
    (os.path.exists(host_thumbnailer) or os.path.exists(os.path.join(build, 'src', 'glycin', 'glycin-qtif'))))
expected = sorted(os.path.relpath(p, '/') for p in [
    os.path.join(host_moduledir(prefix), 'libpixbufloader-qtif.so'),
    os.path.join(prefix, 'bin', 'qtif-convert'),
] + [os.path.join(prefix, option(build, 'datadir'), 'thumbnailers', 'qtif.thumbnailer')] * thumbnailer + [
    os.path.join(prefix, option(build, 'datadir'), 'mime', 'packages', 'qtif-pixbuf-loader.xml'),
    os.path.join(prefix, option(build, 'mandir'), 'man1', 'qtif-convert.1'),
] + [
    # The FFmpeg bridge and its helper, where the build has them: under the
    # prefix's libdir.
    os.path.join(prefix, option(build, 'libdir'), 'qtif-pixbuf-loader', name)
    for target in json.loads(run(['meson', 'introspect', '--targets', build], check=True).stdout)
    if target['name'] == 'qtif-ffmpeg'
    for name in ('libqtif-ffmpeg.so', 'qtif-ffmpeg-helper')
])
# glycin's loader, where the build has it: in glycin's directories, its
# configuration naming it by its installed path.
glycin_exec = os.path.join(prefix, option(build, 'libexecdir'), 'glycin-loaders', '2+', 'glycin-qtif')
glycin_conf = os.path.join(prefix, option(build, 'datadir'), 'glycin-loaders', '2+', 'conf.d', 'qtif.conf')
# glycin 1.x's directories name the same loader, without Identifiers.
glycin_1_exec = os.path.join(prefix, option(build, 'libexecdir'), 'glycin-loaders', '1+', 'glycin-qtif')
glycin_1_conf = os.path.join(prefix, option(build, 'datadir'), 'glycin-loaders', '1+', 'conf.d', 'qtif.conf')
with_glycin = os.path.exists(os.path.join(build, 'src', 'glycin', 'glycin-qtif'))
# The Qt plugins, where the build has them: outside /usr, in the prefix's
# libdir as Debian lays Qt out.
for major in ('5', '6'):
    if os.path.exists(os.path.join(build, 'src', 'qt', 'qt' + major, 'imageformats', 'libqtif-imageformat.so')):
        expected = sorted(expected + [os.path.relpath(os.path.join(
            prefix, option(build, 'libdir'), 'qt' + major, 'plugins', 'imageformats', 'libqtif-imageformat.so'), '/')])
if with_glycin:
    expected = sorted(expected + [os.path.relpath(p, '/') for p in (glycin_exec, glycin_conf, glycin_1_exec,
                                                                     glycin_1_conf)])
try:
    with tempfile.TemporaryDirectory() as stage:
        r = run(['meson', 'install', '-C', build, '--no-rebuild', '--destdir', stage])
        check('staged install succeeds', r.returncode == 0, r.stderr)
        check('installs exactly the expected files', files_under(stage) == expected,
              f'{files_under(stage)} != {expected}')
        if with_glycin:
            conf = open(stage + glycin_conf, encoding='utf-8').read()
            check('the glycin configuration names the installed loader for both MIME types',
                  conf.count(f'Exec={glycin_exec}\n') == 2 and '[loader:image/x-quicktime]' in conf and
                  '[loader:image/qtif]' in conf and 'Identifiers=0:\\\\x00,4:idsc;0:\\\\x00,4:idat;4:idsc;4:idat;\n' in conf,
                  conf)
            conf = open(stage + glycin_1_conf, encoding='utf-8').read()
            check("glycin 1's configuration names its path to the same loader for both MIME types",
                  conf.count(f'Exec={glycin_1_exec}\n') == 2 and '[loader:image/qtif]' in conf and
                  os.path.realpath(stage + glycin_1_exec) == os.path.realpath(stage + glycin_exec), conf)
        notes_path = os.path.join(build, 'meson-logs', 'post-install.txt')
        notes = open(notes_path, encoding='utf-8').read() if os.path.exists(notes_path) else ''
        check('a staged install leaves the caches alone and says how to update them',
              'Skipped for a staged install' in notes and 'update-mime-database ' in notes, notes)
        r = uninstall(build, os.environ)
        check('uninstalling a staged install succeeds and leaves the caches alone',
              r.returncode == 0 and 'staged' in r.stdout, r.stdout + r.stderr)
        check('it removes every installed file', files_under(stage) == [], files_under(stage))
finally:
    for log in logs:
        if log in saved:
            with open(log, 'wb') as f:
                f.write(saved[log])
        elif os.path.exists(log):
            os.remove(log)

readme = open(os.path.join(source, 'README.md'), encoding='utf-8').read()
for line in (README_INSTALL, README_UNINSTALL, README_HOME_INSTALL, README_DIVERT):
    check(f'the README says: {line}', line in readme)

with tempfile.TemporaryDirectory() as scratch:
    # 2. The README's commands, staged: the install goes where the host looks.
    where = os.path.join(scratch, 'build-install')
    packaged = os.path.join(host_moduledir(), 'libpixbufloader-qtif.so')
    env = fake_dpkg(scratch, {packaged: 'libgdk-pixbuf-2.0-0:amd64'})
    r = run(['meson', 'setup', where, source, '--prefix=/usr'], env=env)
    check('README: configures', r.returncode == 0, r.stdout[-3000:] + r.stderr)
    if r.returncode != 0:
        finish('install')
    check('README: the module goes to the host\'s module directory', module_path(where) == packaged,
          module_path(where))
    check('README: configuring warns that a package owns that path and how to divert it',
          'libgdk-pixbuf-2.0-0:amd64' in r.stdout and f'dpkg-divert --local --rename --add {packaged}' in r.stdout,
          r.stdout[-3000:])
    r = run(['meson', 'setup', '--reconfigure', where, source, '--prefix=/usr'],
            env=dict(env, DEB_RULES_REQUIRES_ROOT='no'))
    check('README: inside a package build, configuring gives no such advice',
          r.returncode == 0 and 'dpkg-divert' not in r.stdout, r.stdout[-3000:])
    diverted = fake_dpkg(os.path.join(scratch, 'diverted'), {packaged: 'libgdk-pixbuf-2.0-0:amd64'},
                         {packaged: packaged + '.distrib'})
    r = run(['meson', 'setup', '--reconfigure', where, source, '--prefix=/usr'], env=diverted)
    check('README: with the diversion in place, configuring warns of nothing',
          r.returncode == 0 and 'WARNING' not in r.stdout, r.stdout[-3000:])
    r = build_install_targets(where, env)
    check('README: builds', r.returncode == 0, r.stdout[-3000:])
    stage = os.path.join(scratch, 'stage')
    # Staged, whatever happens: this build directory's prefix is the system's.
    r = run(['meson', 'install', '-C', where, '--no-rebuild', '--destdir', stage], env=dict(env, DESTDIR=stage))
    check('README: installs (staged)', r.returncode == 0, r.stdout[-3000:] + r.stderr)
    notes = open(os.path.join(where, 'meson-logs', 'post-install.txt'), encoding='utf-8').read()
    check('README: a staged install names the package that ships the same path',
          f'{packaged} is also shipped by the Debian package libgdk-pixbuf-2.0-0:amd64' in notes, notes)
    r = uninstall(where, env)
    check('README: uninstalls', r.returncode == 0 and files_under(stage) == [], r.stdout + r.stderr)

    # 3. A real install into a private prefix, made visible to the host with
    # the README's cache, and back.
    home = os.path.join(scratch, 'home')
    where = os.path.join(scratch, 'build-home')
    env = fake_dpkg(scratch, {})
    r = run(['meson', 'setup', where, source, f'--prefix={home}/.local'], env=env)
    check('private prefix: configures', r.returncode == 0, r.stdout[-3000:] + r.stderr)
    build_install_targets(where, env)
    private_module = module_path(where)
    env = fake_dpkg(scratch, {private_module: 'libfake:amd64'})
    r = run(['meson', 'install', '-C', where, '--no-rebuild'], env=env)
    check('private prefix: installs', r.returncode == 0, r.stdout[-3000:] + r.stderr)
    notes = open(os.path.join(where, 'meson-logs', 'post-install.txt'), encoding='utf-8').read()
    check('private prefix: the install says that it replaced a packaged file, and what to do',
          'belonged to the Debian package libfake:amd64' in notes and
          f'dpkg-divert --local --rename --add {private_module}' in notes and
          'apt-get install --reinstall libfake' in notes, notes)
    mimedir = os.path.join(home, '.local', 'share', 'mime')
    magic = os.path.join(mimedir, 'magic')
    check('private prefix: the install compiles its MIME database',
          os.path.exists(magic) and b'idsc' in open(magic, 'rb').read(), os.listdir(mimedir))
    own_cache = readme_blocks(readme, '### Installing under another prefix\n')[1]
    r = run(['bash', '-euo', 'pipefail', '-c', own_cache], env=dict(env, HOME=home))
    cache = os.path.join(home, '.local', 'share', 'qtif-loaders.cache')
    listed = open(cache, encoding='utf-8').read() if os.path.exists(cache) else ''
    host_dir = host_moduledir()
    others = {os.path.join(host_dir, f) for f in os.listdir(host_dir) if f.endswith('.so') and
              f != 'libpixbufloader-qtif.so'} if os.path.isdir(host_dir) else set()
    own_cache_ok = r.returncode == 0 and {m.strip('"') for m in listed.splitlines()
                                          if m.startswith('"/') and m.endswith('.so"')} == others | {private_module}
    check('README: the cache of one\'s own lists this module and the host\'s others, not its QTIF module',
          own_cache_ok, r.stderr + listed)
    # Never with a cache that lists another QTIF module.
    with tempfile.TemporaryDirectory() as tmp:
        picture = os.path.join(tmp, 'sample.qti')
        shutil.copy(os.path.join(source, 'data', 'sample.qtif'), picture)
        # The installed MIME data, over the build's copy of the system's.
        if own_cache_ok:
            # Without the host's thumbnailer (gdk-pixbuf 2.44), the installed converter.
            argv = ([host_thumbnailer, '-s', '32', picture, os.path.join(tmp, 'out.png')]
                    if os.path.exists(host_thumbnailer) else
                    [os.path.join(home, '.local', 'bin', 'qtif-convert'), '-O', os.path.join(tmp, 'out.png'), picture])
            r = run(argv,
                    env=dict(env, GDK_PIXBUF_MODULE_FILE=cache, XDG_DATA_HOME=os.path.join(home, '.local', 'share'),
                             XDG_DATA_DIRS=os.path.join(build, 'data', 'mime-system') + os.pathsep +
                             os.environ['QTIF_HOST_DATA']))
            check('private prefix: with that cache and the installed MIME data, a .qti file is thumbnailed',
                  r.returncode == 0 and os.path.exists(os.path.join(tmp, 'out.png')), r.stderr)
    r = run([pkg_variable('gdk_pixbuf_query_loaders')],
            env=dict(env, GDK_PIXBUF_MODULEDIR=os.path.dirname(private_module)))
    check('README: a cache of just the modules in a directory of one\'s own',
          r.returncode == 0 and f'"{private_module}"' in r.stdout and r.stdout.count('.so"') == 1, r.stdout)
    if os.path.exists(cache):
        os.remove(cache)

    # Files that cannot be removed, as after an install by another user.
    refuse = ('import os, runpy, sys\n'
              'real = os.remove\n'
              'def remove(path):\n'
              '    if path.endswith(".so"):\n'
              '        raise PermissionError(13, "Permission denied", path)\n'
              '    real(path)\n'
              'os.remove = remove\n'
              'sys.argv = sys.argv[1:]\n'
              'runpy.run_path(sys.argv[0], run_name="__main__")\n')
    r = uninstall(where, env, wrap=refuse)
    check('private prefix: an uninstall that cannot remove a file fails and names it',
          r.returncode == 1 and 'Not removed' in r.stdout and private_module in r.stdout, r.stdout + r.stderr)
    r = uninstall(where, env)
    check('private prefix: uninstalls', r.returncode == 0, r.stdout + r.stderr)
    check('private prefix: nothing is left, not even the compiled MIME database',
          not os.path.exists(home), files_under(home) if os.path.exists(home) else '')

    # 4. A system-like prefix: the packaged module diverted, other MIME data.
    usr = os.path.join(scratch, 'usr')
    loaders = os.path.join(usr, 'loaders')
    mimedir = os.path.join(usr, 'share', 'mime')
    os.makedirs(os.path.join(mimedir, 'packages'))
    shutil.copy(os.path.join(source, 'data', 'qtif-pixbuf-loader.xml'),
                os.path.join(mimedir, 'packages', 'other.xml'))
    with open(os.path.join(mimedir, 'packages', 'other.xml'), 'r+', encoding='utf-8') as f:
        text = f.read().replace('image/x-quicktime', 'image/x-other').replace('idsc', 'othr')
        f.seek(0)
        f.truncate()
        f.write(text)
    run(['update-mime-database', mimedir], check=True)
    os.makedirs(loaders)
    module = os.path.join(loaders, 'libpixbufloader-qtif.so')
    with open(module, 'w', encoding='utf-8') as f:
        f.write('the packaged module')
    query = os.path.join(scratch, 'query-loaders')
    with open(query, 'w', encoding='utf-8') as f:
        f.write(f'#!/bin/sh\n[ "$1" = --update-cache ] && ls {loaders} > {usr}/loaders.cache\n')
    os.chmod(query, 0o755)
    run([query, '--update-cache'], check=True)
    before = snapshot(usr)

    env = fake_dpkg(scratch, {module: 'libgdk-pixbuf-2.0-0:amd64'})
    # The README's diversion, where pkg-config names this prefix's module directory.
    fake_pkg_config = os.path.join(scratch, 'fake-pkg-config')
    os.makedirs(fake_pkg_config)
    with open(os.path.join(fake_pkg_config, 'pkg-config'), 'w', encoding='utf-8') as f:
        f.write(f'#!/bin/sh\necho {loaders}\n')
    os.chmod(os.path.join(fake_pkg_config, 'pkg-config'), 0o755)
    r = run(['bash', '-c', README_DIVERT.removeprefix('sudo ')],
            env=dict(env, PATH=fake_pkg_config + os.pathsep + env['PATH']))
    check('README: the diversion keeps the packaged module aside', r.returncode == 0 and
          open(module + '.distrib', encoding='utf-8').read() == 'the packaged module', r.stderr)
    fake_build = os.path.join(scratch, 'fake-build')
    os.makedirs(os.path.join(fake_build, 'meson-logs'))
    os.makedirs(os.path.join(fake_build, 'meson-info'))
    xml = os.path.join(mimedir, 'packages', 'qtif-pixbuf-loader.xml')
    shutil.copy(os.path.join(build, 'src', 'libpixbufloader-qtif.so'), module)
    shutil.copy(os.path.join(source, 'data', 'qtif-pixbuf-loader.xml'), xml)
    with open(os.path.join(fake_build, 'meson-info', 'intro-installed.json'), 'w', encoding='utf-8') as f:
        json.dump({'a': module, 'b': xml}, f)
    with open(os.path.join(fake_build, 'meson-logs', 'install-log.txt'), 'w', encoding='utf-8') as f:
        f.write(f'# List of files installed by Meson\n{module}\n{xml}\n')
    r = run([sys.executable, os.path.join(aux, 'post-install.py'), query, loaders, loaders,
             os.path.join(usr, 'loaders.cache'), mimedir, 'false'], env=dict(env, MESON_BUILD_ROOT=fake_build))
    check('diverted: post-install succeeds', r.returncode == 0, r.stdout + r.stderr)
    check('diverted: it says the packaged copy is kept aside', 'the packaged copy is diverted' in r.stdout, r.stdout)
    check('diverted: it updates the loaders cache',
          'libpixbufloader-qtif.so.distrib' in open(os.path.join(usr, 'loaders.cache'), encoding='utf-8').read())
    check('diverted: it updates the MIME database', b'idsc' in open(os.path.join(mimedir, 'magic'), 'rb').read())
    r = uninstall(fake_build, env)
    check('diverted: uninstalls', r.returncode == 0, r.stdout + r.stderr)
    after = snapshot(usr)
    check('diverted: the prefix is as it was, packaged module, caches and MIME database',
          after == before, sorted(k for k in set(before) | set(after) if before.get(k, 0) != after.get(k, 0)))

    # 5. As gdk-pixbuf 2.44 leaves a system: neither a module directory nor a
    # loaders cache until the install makes them.
    bare = os.path.join(scratch, 'bare')
    version_dir = os.path.join(bare, 'lib', '2.10.0')
    loaders, cache = os.path.join(version_dir, 'loaders'), os.path.join(version_dir, 'loaders.cache')
    mimedir = os.path.join(bare, 'share', 'mime')
    os.makedirs(os.path.dirname(mimedir))
    os.makedirs(os.path.dirname(version_dir))
    before = snapshot(bare)
    with open(query, 'w', encoding='utf-8') as f:
        f.write(f'#!/bin/sh\n[ "$1" = --update-cache ] && ls {loaders} > {cache}\n')
    os.makedirs(loaders)
    module = os.path.join(loaders, 'libpixbufloader-qtif.so')
    shutil.copy(os.path.join(build, 'src', 'libpixbufloader-qtif.so'), module)
    xml = os.path.join(mimedir, 'packages', 'qtif-pixbuf-loader.xml')
    os.makedirs(os.path.dirname(xml))
    shutil.copy(os.path.join(source, 'data', 'qtif-pixbuf-loader.xml'), xml)
    with open(os.path.join(fake_build, 'meson-info', 'intro-installed.json'), 'w', encoding='utf-8') as f:
        json.dump({'a': module, 'b': xml}, f)
    with open(os.path.join(fake_build, 'meson-logs', 'install-log.txt'), 'w', encoding='utf-8') as f:
        f.write(f'# List of files installed by Meson\n{module}\n{xml}\n{loaders}\n{version_dir}\n')
    env = fake_dpkg(scratch, {})
    r = run([sys.executable, os.path.join(aux, 'post-install.py'), query, loaders, loaders, cache, mimedir, 'false'],
            env=dict(env, MESON_BUILD_ROOT=fake_build))
    check('no module directory before: the install makes the loaders cache',
          r.returncode == 0 and os.path.exists(cache) and 'libpixbufloader-qtif.so' in open(cache).read(),
          r.stdout + r.stderr)
    r = uninstall(fake_build, env)
    after = snapshot(bare)
    check('no module directory before: uninstalling removes the cache and the directories',
          r.returncode == 0 and after == before, (r.stdout + r.stderr, sorted(set(before) ^ set(after))))

# 5. Configured elsewhere, nothing is placed outside the prefix, unless asked for.
with tempfile.TemporaryDirectory() as scratch:
    for name, args, inside in [
        ('private prefix', ['--prefix', os.path.join(scratch, 'home', '.local')], os.path.join(scratch, 'home')),
        ('named module directory', ['--prefix', os.path.join(scratch, 'p'), '-Dmoduledir=' +
                                    os.path.join(scratch, 'm')], scratch),
    ]:
        where = os.path.join(scratch, name.replace(' ', '-'))
        r = run(['meson', 'setup', where, source] + args)
        check(f'{name}: configures', r.returncode == 0, r.stdout[-2000:])
        if r.returncode != 0:
            continue
        outside = [d for d in installed(where).values() if not d.startswith(inside)]
        check(f'{name}: every file stays inside {inside}', not outside, outside)
        if name == 'named module directory':
            check('the named module directory is used', module_path(where) == os.path.join(scratch, 'm',
                                                                                          'libpixbufloader-qtif.so'),
                  installed(where))

finish('install')
