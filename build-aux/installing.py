# SPDX-License-Identifier: LGPL-2.1-or-later
"""What post-install.py and uninstall.py share: the record an install leaves
in the build directory, the files a Debian package already owns, and the
compiled MIME database that outlives its package files."""
import glob
import json
import os
import shutil
import subprocess

RECORD = os.path.join('meson-logs', 'post-install.json')

# What update-mime-database writes beside packages/, besides one XML file per
# type in a directory per media type.
MIME_DATABASE_FILES = {'XMLnamespaces', 'aliases', 'generic-icons', 'globs', 'globs2', 'icons', 'magic',
                       'mime.cache', 'subclasses', 'treemagic', 'types', 'version'}


def read_record(build):
    with open(os.path.join(build, RECORD), encoding='utf-8') as f:
        return json.load(f)


def write_record(build, record):
    with open(os.path.join(build, RECORD), 'w', encoding='utf-8') as f:
        json.dump(record, f, indent=1)


def dpkg_status(path):
    """(owners, diverter): the packages dpkg lists for `path`, and who diverts
    it ('LOCAL' for the administrator, '' for nobody); no owners and no
    diverter without dpkg."""
    if not shutil.which('dpkg-query') or not shutil.which('dpkg-divert'):
        return [], ''
    diverter = subprocess.run(['dpkg-divert', '--listpackage', path], capture_output=True,
                              text=True).stdout.strip()
    owners = []
    query = subprocess.run(['dpkg-query', '-S', path], capture_output=True, text=True)
    if query.returncode == 0:
        for line in query.stdout.splitlines():
            packages, _, owned = line.rpartition(': ')
            if owned == path and not packages.startswith('diversion by'):
                owners += packages.split(', ')
    return owners, diverter


def dpkg_trigger_watches(directory):
    """Whether an installed package's dpkg trigger watches `directory`: the host
    library's remakes the loaders cache from its module directory whenever a
    package adds a module there, in a form of its own."""
    for path in glob.glob('/var/lib/dpkg/info/*.triggers'):
        with open(path, encoding='utf-8', errors='replace') as f:
            for words in (line.split() for line in f):
                if (len(words) == 2 and words[0].startswith('interest') and
                        os.path.realpath(words[1]) == os.path.realpath(directory)):
                    return True
    return False


def in_package_build():
    """Whether dpkg-buildpackage runs this, which sets the variable."""
    return 'DEB_RULES_REQUIRES_ROOT' in os.environ


def dpkg_advice(path, owners, diverter, when, build='BUILD'):
    """What to tell the user about a file of ours at a path that dpkg manages:
    `when` is 'before' an install, 'after' one from `build`, or 'staged' for a
    packager."""
    if diverter == 'LOCAL':
        # Before the install, that is as it should be.
        return [f'{path}: the packaged copy is diverted (dpkg-divert --list shows where); '
                'build-aux/uninstall.py puts it back.'] if when == 'after' else []
    if not owners:
        return []
    if 'qtif-pixbuf-loader' in (o.split(':')[0] for o in owners) and when != 'staged':
        return [f'{path} belongs to this project\'s own Debian package qtif-pixbuf-loader, whose next upgrade '
                'would put its copy back: remove the package first (sudo apt remove qtif-pixbuf-loader).']
    package = ', '.join(owners)
    base = owners[0].split(':')[0]
    divert = f'  sudo dpkg-divert --local --rename --add {path}'
    # Such a diversion is the administrator's: the project's own package
    # refuses to install over it, and says so, until the install is undone.
    package_way = ('Or install this project\'s Debian package instead, which keeps it aside by itself '
                   '(README, "On Debian and Ubuntu"); it will not install while that diversion is in place.')
    if when == 'staged':
        return [f'{path} is also shipped by the Debian package {package}: a package of this module must '
                'divert it or conflict with that package.']
    if when == 'before':
        return [f'{path} belongs to the Debian package {package}; installing over it would last only until '
                'that package is next upgraded. Before installing, have dpkg keep the packaged copy aside:',
                divert, package_way]
    return [f'{path} belonged to the Debian package {package}, whose copy this install has replaced: the '
            'next upgrade or reinstall of that package puts its own back, silently. To keep this one, have '
            'dpkg keep the packaged copy aside:',
            divert,
            f'  sudo apt-get install --reinstall {base}',
            f'  sudo meson install -C {build}']


def clean_mime_database(mimedir):
    """Removes a compiled MIME database whose package files are all gone, as
    update-mime-database cannot; True if it did. A database with package
    files left is theirs, to be recompiled."""
    packages = os.path.join(mimedir, 'packages')
    if not os.path.isdir(mimedir) or (os.path.isdir(packages) and
                                      any(p.endswith('.xml') for p in os.listdir(packages))):
        return False
    for name in os.listdir(mimedir):
        entry = os.path.join(mimedir, name)
        if name in MIME_DATABASE_FILES and os.path.isfile(entry):
            os.remove(entry)
        elif os.path.isdir(entry) and name != 'packages' and all(f.endswith('.xml') for f in os.listdir(entry)):
            shutil.rmtree(entry)
    for directory in (packages, mimedir):
        if os.path.isdir(directory) and not os.listdir(directory):
            os.rmdir(directory)
    return True
