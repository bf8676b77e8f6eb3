# SPDX-License-Identifier: LGPL-2.1-or-later
"""The check() of the Python test scripts. A script puts this folder on its
path and imports it:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
    from checks import check, finish

then calls check() for each assertion, which prints its result at once, and
ends with finish('install'), which prints how many failed and exits 1 if any
did."""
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
