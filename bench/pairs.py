#!/usr/bin/env python3
"""The tables of bench/compare.sh and the differences each pair holds.

  pairs.py sql DRIVER SCHEMA SHAPE TABLE ROWS   SQL that builds one table
  pairs.py check KIND ROWS REPORT              checks a JSON report

DRIVER is postgres or mysql, SCHEMA plain, mixed or wide, SHAPE same, left or
right, KIND identical, differs or differs-nokey.

Of the keys 1..ROWS, those with g % PERIOD == 3 differ between the left and
the right table: exactly 1 in PERIOD. In turn ((g // PERIOD) % 3) each is
changed in one column (the column rotating over every non-key column), only
on the left, or only on the right. A "same" table holds every key unchanged.
Both databases build equal values, so that only the differences built in
tell the tables apart.
"""
import json
import sys

PERIOD = 100
UPDATE, LEFT_ONLY, RIGHT_ONLY = 0, 1, 2

# Each column: name, then per driver its type, its value of key g and the
# changed value (of the same type) that the right table holds instead.
SCHEMAS = {
    # Nine columns that cover the common types, no NULLs.
    "plain": [
        ("name", {"postgres": ("varchar(64)", "'name-' || g", "{v} || '-changed'"),
                  "mysql": ("VARCHAR(64)", "CONCAT('name-', g)", "CONCAT({v}, '-changed')")}),
        ("qty", {"postgres": ("integer", "(g % 1000)::int", "{v} + 1"),
                 "mysql": ("INT", "g % 1000", "{v} + 1")}),
        ("price", {"postgres": ("numeric(12,2)", "(g % 100000) / 100.0", "{v} + 0.01"),
                   "mysql": ("DECIMAL(12,2)", "(g % 100000) / 100.0", "{v} + 0.01")}),
        ("ratio", {"postgres": ("double precision", "g::double precision / 7", "{v} * 2"),
                   "mysql": ("DOUBLE", "CAST(g AS DOUBLE) / 7", "{v} * 2")}),
        ("created_at", {"postgres": ("timestamp",
                                     "timestamp '2024-01-01' + (g % 86400) * interval '1 second'",
                                     "{v} + interval '1 second'"),
                        "mysql": ("DATETIME", "TIMESTAMP('2024-01-01') + INTERVAL (g % 86400) SECOND",
                                  "{v} + INTERVAL 1 SECOND")}),
        ("day", {"postgres": ("date", "date '2024-01-01' + (g % 365)::int", "{v} + 1"),
                 "mysql": ("DATE", "DATE('2024-01-01') + INTERVAL (g % 365) DAY", "{v} + INTERVAL 1 DAY")}),
        # A small integer on both databases: a boolean is the mixed table's.
        ("flag", {"postgres": ("smallint", "(g % 2)::smallint", "1 - {v}"),
                  "mysql": ("SMALLINT", "g % 2", "1 - {v}")}),
        ("note", {"postgres": ("text", "repeat('x', (g % 40)::int)", "{v} || 'y'"),
                  "mysql": ("TEXT", "REPEAT('x', g % 40)", "CONCAT({v}, 'y')")}),
    ],
    # What users compare: negative integers, four-place decimals, varied
    # text, a text that is NULL in one row of five and empty in some others,
    # microsecond timestamps, a boolean, doubles.
    "mixed": [
        ("qty", {"postgres": ("integer", "((g * 7919) % 20001 - 10000)::int", "{v} + 1"),
                 "mysql": ("INT", "(g * 7919) % 20001 - 10000", "{v} + 1")}),
        ("amount", {"postgres": ("numeric(14,4)", "((g * 37) % 10000000) / 10000.0", "{v} + 0.0001"),
                    "mysql": ("DECIMAL(14,4)", "((g * 37) % 10000000) / 10000.0", "{v} + 0.0001")}),
        ("name", {"postgres": ("varchar(80)", "'customer ' || substr(md5(g::text), 1, 1 + (g % 24)::int)",
                               "{v} || '!'"),
                  "mysql": ("VARCHAR(80)", "CONCAT('customer ', SUBSTR(MD5(g), 1, 1 + g % 24))",
                            "CONCAT({v}, '!')")}),
        # A NULL turns into a text and a text into a NULL.
        ("note", {"postgres": ("text",
                               "CASE WHEN g % 5 = 0 THEN NULL ELSE repeat('note ', (g % 13)::int) END",
                               "CASE WHEN {v} IS NULL THEN 'was null' END"),
                  "mysql": ("TEXT", "CASE WHEN g % 5 = 0 THEN NULL ELSE REPEAT('note ', g % 13) END",
                            "CASE WHEN {v} IS NULL THEN 'was null' END")}),
        ("created_at", {"postgres": ("timestamp(6)",
                                     "timestamp '2020-01-01' + (g * 37) * interval '1 second'"
                                     " + (g % 1000000) * interval '1 microsecond'",
                                     "{v} + interval '1 microsecond'"),
                        "mysql": ("DATETIME(6)",
                                  "TIMESTAMP('2020-01-01') + INTERVAL (g * 37) SECOND"
                                  " + INTERVAL (g % 1000000) MICROSECOND",
                                  "{v} + INTERVAL 1 MICROSECOND")}),
        ("active", {"postgres": ("boolean", "g % 3 = 0", "NOT {v}"),
                    "mysql": ("BOOLEAN", "g % 3 = 0", "NOT {v}")}),
        ("score", {"postgres": ("double precision", "g::double precision / 13 - 5000", "{v} + 1"),
                   "mysql": ("DOUBLE", "CAST(g AS DOUBLE) / 13 - 5000", "{v} + 1")}),
    ],
}
# A hundred columns (the key and 99 more): the mixed table's seven kinds in
# turn, for the cost of each cell rather than of each row.
SCHEMAS["wide"] = [(f"{name}_{i}", kinds) for i in range(99)
                   for name, kinds in [SCHEMAS["mixed"][i % len(SCHEMAS["mixed"])]]]


def columns(schema):
    return [name for name, _ in SCHEMAS[schema]]


def kind_of(g):
    """UPDATE, LEFT_ONLY or RIGHT_ONLY for a key that differs, else None."""
    return (g // PERIOD) % 3 if g % PERIOD == 3 else None


def changed_column(schema, g):
    """The column that an updated key changes: consecutive updates rotate."""
    cols = columns(schema)
    return cols[(g // (PERIOD * 3)) % len(cols)]


def sql(driver, schema, shape, table, n):
    pg = driver == "postgres"
    div = "/" if pg else "DIV"
    differs = f"g % {PERIOD} = 3"
    kind = f"(g {div} {PERIOD}) % 3"
    cols = SCHEMAS[schema]
    defs = ["id bigint PRIMARY KEY" if pg else "id BIGINT PRIMARY KEY"]
    values = ["g"]
    for i, (name, per_driver) in enumerate(cols):
        typ, value, changed = per_driver[driver]
        defs.append(f"{name} {typ}")
        if shape == "right":
            turn = f"(g {div} {PERIOD * 3}) % {len(cols)}"
            value = (f"CASE WHEN {differs} AND {kind} = {UPDATE} AND {turn} = {i} "
                     f"THEN {changed.format(v='(' + value + ')')} ELSE {value} END")
        values.append(value)
    absent = {"same": None, "left": RIGHT_ONLY, "right": LEFT_ONLY}[shape]
    where = "TRUE" if absent is None else f"NOT ({differs} AND {kind} = {absent})"
    source = (f"generate_series(1::bigint, {n}) AS g" if pg
              else f"(SELECT CAST(seq AS SIGNED) AS g FROM seq_1_to_{n}) AS s")
    options = "" if pg else " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"
    select = ",\n       ".join(values)
    return (f"DROP TABLE IF EXISTS {table};\n"
            f"CREATE TABLE {table} ({', '.join(defs)}){options};\n"
            f"INSERT INTO {table} ({', '.join(['id'] + columns(schema))})\n"
            f"SELECT {select}\nFROM {source}\nWHERE {where};\n"
            f"{'ANALYZE' if pg else 'ANALYZE TABLE'} {table};\n")


def expected(kind, n):
    """The summary a report of the pair must hold."""
    count = [0, 0, 0]
    for g in range(3, n + 1, PERIOD):
        count[kind_of(g)] += 1
    differing = sum(count)
    if kind == "identical":
        return {"matched_rows": n, "changed_rows": 0, "missing_in_right": 0, "extra_in_right": 0}
    if kind == "differs-nokey":
        # A changed row is a left row without a partner and a right one.
        return {"matched_rows": n - differing, "changed_rows": 0,
                "missing_in_right": count[UPDATE] + count[LEFT_ONLY],
                "extra_in_right": count[UPDATE] + count[RIGHT_ONLY]}
    return {"matched_rows": n - differing, "changed_rows": count[UPDATE],
            "missing_in_right": count[LEFT_ONLY], "extra_in_right": count[RIGHT_ONLY]}


def left_rows(kind, n):
    """Rows of the pair's left table."""
    return n if kind == "identical" else sum(1 for g in range(1, n + 1) if kind_of(g) != RIGHT_ONLY)


def check(schema, kind, n, report):
    """The faults of a report against the pair as built; empty when none."""
    doc = json.load(open(report))
    s = doc["summary"]
    want = expected(kind, n)
    got = {k: s.get(k) for k in want}
    faults = [f"summary {got} != {want}"] if got != want else []
    samples = doc.get("samples") or {}
    # The samples say which keys and columns differ, not only how many.
    for sample in samples.get("changed", []):
        g = int(sample["key"])
        cols = sample.get("mismatched_columns")
        if kind_of(g) != UPDATE or cols != [changed_column(schema, g)]:
            faults.append(f"changed sample {sample}: key {g} changes {changed_column(schema, g)}")
    side = {"missing_in_right": (UPDATE, LEFT_ONLY) if kind == "differs-nokey" else (LEFT_ONLY,),
            "extra_in_right": (UPDATE, RIGHT_ONLY) if kind == "differs-nokey" else (RIGHT_ONLY,)}
    for category, kinds in side.items():
        for sample in samples.get(category, []):
            key = sample.get("key")
            # Without a key a sample names no key: its id column is a value.
            g = int(key) if key else int(sample["values"]["id"])
            if kind_of(g) not in kinds:
                faults.append(f"{category} sample of key {g}")
    return faults


def main(argv):
    if argv[1] == "sql":
        driver, schema, shape, table, n = argv[2:7]
        sys.stdout.write(sql(driver, schema, shape, table, int(n)))
    elif argv[1] == "check":
        schema, kind, n, report = argv[2:6]
        faults = check(schema, kind, int(n), report)
        for f in faults:
            print(f"MISMATCH {f}", file=sys.stderr)
        return 1 if faults else 0
    elif argv[1] == "left-rows":
        print(left_rows(argv[2], int(argv[3])))
    elif argv[1] == "columns":
        print(", ".join(["id"] + columns(argv[2])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
