-- The script-level benchmark's workload, written once for every engine.
-- Each statement follows a line "-- step NAME"; the drivers (driver.tcl)
-- read this file, bind the :names from Tcl variables and time each step.
-- Row i (1..:n) of t has a = (i * 7919) % :n (a permutation of 0..n-1,
-- so a range of 10 values holds 10 rows), b = 'k' followed by a
-- scrambled number (text whose order is unrelated to id), c = i * 0.25.

-- step schema
CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)
-- step schema
CREATE TABLE t2(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)
-- step schema
CREATE TABLE u(k INTEGER PRIMARY KEY, g INTEGER, name TEXT)
-- step schema
CREATE TABLE w(id INTEGER PRIMARY KEY, x INTEGER, y TEXT)

-- step W1: N single-row bound INSERTs in one transaction
INSERT INTO t VALUES(:id, :a, :b, :c)

-- step W2: the same rows in one INSERT ... SELECT from a recursive CTE
-- (a 64-bit counter, so that i * 7919 does not overflow a 32-bit integer)
INSERT INTO t2(id, a, b, c)
WITH RECURSIVE s(i) AS (SELECT CAST(1 AS BIGINT) UNION ALL SELECT i + 1 FROM s WHERE i < :n)
SELECT i, (i * 7919) % :n, 'k' || ((i * 7927) % 1000003), i * 0.25 FROM s

-- step u: the 1,000-row table of the join (filled before W7, untimed)
INSERT INTO u VALUES(:k, :g, :name)

-- step W3: CREATE INDEX on a
CREATE INDEX t_a ON t(a)

-- step W4: point SELECTs by id
SELECT a, b, c FROM t WHERE id = :id

-- step W5: range SELECTs on a of about 10 rows
SELECT id, b FROM t WHERE a BETWEEN :lo AND :hi

-- step W6a: full-scan aggregates
SELECT count(*), sum(a), avg(c) FROM t
-- step W6b: full-scan aggregate, grouped
SELECT a % 100, count(*), sum(c) FROM t GROUP BY a % 100

-- step W7: a join with a 1,000-row table, grouped
SELECT u.g, count(*), sum(t.c) FROM t JOIN u ON u.k = t.a % 1000 GROUP BY u.g

-- step W8: UPDATE of 10% of the rows
UPDATE t SET c = c + 1, b = b || 'x' WHERE id % 10 = 0

-- step W9: DELETE of 10% of the rows
DELETE FROM t WHERE id % 10 = 1

-- step W10: single-row INSERTs, each in its own durable transaction
INSERT INTO w VALUES(:id, :x, :y)

-- step W11a: ORDER BY an unindexed text column, LIMIT 10
SELECT id, a, b, c FROM t ORDER BY b LIMIT 10
-- step W11b: ORDER BY an unindexed text column, all rows fetched
SELECT id, a, b, c FROM t ORDER BY b
