#!/usr/bin/env python3
"""The composite-key tables of bench/composite.sh and what their compare finds.

  composite.py sql DRIVER SHAPE SIDE TABLE ROWS   SQL that builds one table
  composite.py key SHAPE                          the key columns, comma-joined
  composite.py columns SHAPE                      every column, comma-joined
  composite.py check ROWS REPORT                  checks a JSON report

DRIVER is postgres or mysql, SHAPE k2 (int, text) or k3 (int, text, date),
SIDE left or right. Row g of 1..ROWS has the key a = g / 100, b = a text of
(g / 10) % 10 (and for k3 c = a date of g % 10; for k2 b takes g % 100), so
the leading column repeats 100 times as a tenant or an order number would.
Of the rows with g % 100 == 3 a third differ in one value, a third are on
the left only, a third on the right only.
"""
import json
import sys

PERIOD = 100
UPDATE, LEFT_ONLY, RIGHT_ONLY = 0, 1, 2


def key(shape):
    return ["a", "b"] + (["c"] if shape == "k3" else [])


def columns(shape):
    return key(shape) + ["qty", "amount", "name", "created_at"]


def sql(driver, shape, side, table, n):
    pg = driver == "postgres"
    div = "/" if pg else "DIV"
    if shape == "k3":
        b = (f"'k' || ((g / 10) % 10)" if pg else "CONCAT('k', (g DIV 10) % 10)")
    else:
        b = (f"'k' || lpad((g % 100)::text, 2, '0')" if pg else "CONCAT('k', LPAD(g % 100, 2, '0'))")
    defs = ["a integer NOT NULL" if pg else "a INT NOT NULL",
            "b varchar(8) COLLATE \"C\" NOT NULL" if pg else "b VARCHAR(8) COLLATE utf8mb4_bin NOT NULL"]
    values = [f"(g {div} 100)", b]
    if shape == "k3":
        defs.append("c date NOT NULL" if pg else "c DATE NOT NULL")
        values.append("date '2024-01-01' + (g % 10)::int" if pg else "DATE('2024-01-01') + INTERVAL (g % 10) DAY")
    differs = f"g % {PERIOD} = 3"
    kind = f"(g {div} {PERIOD}) % 3"
    qty = "((g * 7919) % 20001 - 10000)"
    if side == "right":
        qty = f"CASE WHEN {differs} AND {kind} = {UPDATE} THEN {qty} + 1 ELSE {qty} END"
    defs += ["qty integer" if pg else "qty INT",
             "amount numeric(14,4)" if pg else "amount DECIMAL(14,4)",
             "name varchar(80)" if pg else "name VARCHAR(80)",
             "created_at timestamp(6)" if pg else "created_at DATETIME(6)"]
    values += [qty, "((g * 37) % 10000000) / 10000.0",
               ("'customer ' || substr(md5(g::text), 1, 1 + (g % 24)::int)" if pg
                else "CONCAT('customer ', SUBSTR(MD5(g), 1, 1 + g % 24))"),
               ("timestamp '2020-01-01' + (g * 37) * interval '1 second'" if pg
                else "TIMESTAMP('2020-01-01') + INTERVAL (g * 37) SECOND")]
    absent = RIGHT_ONLY if side == "left" else LEFT_ONLY
    source = (f"generate_series(1::bigint, {n}) AS g" if pg
              else f"(SELECT CAST(seq AS SIGNED) AS g FROM seq_1_to_{n}) AS s")
    options = "" if pg else " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"
    return (f"DROP TABLE IF EXISTS {table};\n"
            f"CREATE TABLE {table} ({', '.join(defs)}, PRIMARY KEY ({', '.join(key(shape))})){options};\n"
            f"INSERT INTO {table} ({', '.join(columns(shape))})\n"
            f"SELECT {', '.join(values)}\nFROM {source}\nWHERE NOT ({differs} AND {kind} = {absent});\n"
            f"{'ANALYZE' if pg else 'ANALYZE TABLE'} {table};\n")


def expected(n):
    count = [0, 0, 0]
    for g in range(3, n + 1, PERIOD):
        count[(g // PERIOD) % 3] += 1
    return {"matched_rows": n - sum(count), "changed_rows": count[UPDATE],
            "missing_in_right": count[LEFT_ONLY], "extra_in_right": count[RIGHT_ONLY]}


def main(argv):
    if argv[1] == "sql":
        sys.stdout.write(sql(argv[2], argv[3], argv[4], argv[5], int(argv[6])))
    elif argv[1] == "key":
        print(",".join(key(argv[2])))
    elif argv[1] == "columns":
        print(", ".join(columns(argv[2])))
    elif argv[1] == "check":
        s = json.load(open(argv[3]))["summary"]
        want = expected(int(argv[2]))
        got = {k: s.get(k) for k in want}
        if got != want:
            print(f"MISMATCH summary {got} != {want}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
