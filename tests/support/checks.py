# SPDX-License-Identifier: LGPL-2.1-or-later
"""The check() of the Python test scripts. A script puts this folder on its
path and imports it:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
    from checks import check, finish

then calls check() for each assertion, which prints its result at once, and
ends with finish('install'), which prints how many failed and exits 1 if any
did."""
import os
import sys

failures = []


def check(name, ok, detail=''):
    """Records one result; the detail, shortened, is printed only on failure."""
    print(('ok ' if ok else 'FAIL ') + name + ('' if ok else f': {str(detail)[:3000]}'), flush=True)
    if not ok:
        failures.append(name)
    return ok


def finish(what):
    print(f'{len(failures)} {what} checks failed')
    sys.exit(1 if failures else 0)


def with_mime(env, database):
    """`env` with the MIME database in the build tree's directory `database`
    in front of the host's other data (QTIF_HOST_DATA, which every test is
    given), in place of the one it had."""
    return dict(env, XDG_DATA_DIRS=database + ':' + env['QTIF_HOST_DATA'],
                XDG_DATA_HOME=os.path.join(database, 'home'))
