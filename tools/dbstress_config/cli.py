"""dbstress-config check [DB_JSON] [--watch] [--json]: reads a db.json as
dbstress will (dbstress_tools.dbconf), shows the settings it will hold with
the password masked, and names what will not do what its writer meant
(dbstress_config.check). Exit status 0: nothing found; 1: findings; 2: a
file dbstress would refuse, or none to read."""

import argparse
import json
import sys

from dbstress_config import check
from dbstress_tools import dbconf

OK, FOUND, REFUSED = 0, 1, 2

HELP = """Checks a db.json before a dbstress run. dbstress skips keys it does not
know and tests the database name only when it writes, so a misspelt key
(max_pool_sise, metric_cfg, "database") or an empty data_base passes
start-up unnoticed. This reads the file exactly as dbstress does: the same
syntax, keys matched exactly or ignoring case, the last of a repeated key
applied, null leaving a setting alone.

It prints the settings as dbstress will hold them (the password masked),
then each finding: a key dbstress does not know, with the nearest known
one; a key given twice; an empty data_base; use_auth without user_name or
password, or credentials without use_auth; with --watch, no metrics
endpoint. Notes (no pool limit, no record of acknowledged writes) are shown
and are not findings.

Exit status: 0 nothing found; 1 findings; 2 dbstress would refuse the file
(its syntax, a value of the wrong kind, no url, a setting its client cannot
honour), the file cannot be read, or the command line was wrong. The
connection string itself is parsed only by dbstress's MongoDB client."""


def _report(path, reading, watch):
    """(exit status, the JSON report) of a reading."""
    found = check.findings(reading, watch)
    refused = reading.stage not in (dbconf.OK,)
    shown = reading.settings is not None and reading.stage != dbconf.PARSE
    status = REFUSED if refused else FOUND if found else OK
    return status, {
        "file": path,
        "refused": reading.error if refused else None,
        "settings": dict(check.shown_settings(reading.settings)) if shown else None,
        "findings": [{"text": f.text, "line": f.line, "column": f.column} for f in found],
        "notes": check.notes(reading.settings, watch) if shown else [],
    }


def run_check(args):
    text, error = dbconf.read_file(args.db_json)
    if error:
        print(f"dbstress-config: cannot read {error}", file=sys.stderr)
        return REFUSED
    status, report = _report(args.db_json, dbconf.read(text), args.watch)
    if args.json:
        print(json.dumps(report, indent=1))
        return status
    if report["settings"] is not None:
        print(f"{args.db_json}: the settings as dbstress will hold them:")
        width = max(len(k) for k in report["settings"])
        for key, value in report["settings"].items():
            print(f"  {key.ljust(width)}  {value}")
    for f in report["findings"]:
        where = f"line {f['line']}, column {f['column']}: " if f["line"] else ""
        print(f"finding: {where}{f['text']}")
    for n in report["notes"]:
        print(f"note: {n}")
    if status == REFUSED:
        print(f"dbstress-config: {args.db_json}: dbstress would refuse it: {report['refused']}", file=sys.stderr)
    else:
        n = len(report["findings"])
        print("result: " + (f"{n} finding{'s' if n > 1 else ''}" if n else "nothing found"))
    return status


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"{self.prog}: {message}", file=sys.stderr)
        sys.exit(REFUSED)


def main(argv=None):
    ap = _Parser(
        prog="dbstress-config",
        description="Checks a db.json before a dbstress run.",
        epilog="check [DB_JSON] [--watch] [--json]: reads the file as dbstress will, shows its "
        "settings (the password masked) and names what will not work; "
        "dbstress-config check --help tells more. Exit status: 0 nothing found, 1 findings, "
        "2 a file dbstress would refuse.",
    )
    commands = ap.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    c = commands.add_parser(
        "check",
        help="check a db.json as dbstress will read it",
        description=HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    c.add_argument(
        "db_json",
        metavar="DB_JSON",
        nargs="?",
        default="db.json",
        help="the file (default: db.json in the current directory, where dbstress reads it)",
    )
    c.add_argument(
        "--watch",
        action="store_true",
        help="a watch is planned: no metrics endpoint (metrics_cfg.listen_addr) is a finding",
    )
    c.add_argument("--json", action="store_true", help="print the report as JSON instead")
    args = ap.parse_args(argv)
    return run_check(args)
