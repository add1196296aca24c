-- Statements that together reach every rule of the grammar.  Each is
-- preceded by the outcome it must have: "-- expect: KIND" (the statement
-- parses and reaches the placeholder compiler of KIND) or
-- "-- error: MESSAGE".
-- expect: BEGIN
BEGIN;
-- expect: BEGIN
BEGIN DEFERRED;
-- expect: BEGIN
BEGIN IMMEDIATE TRANSACTION;
-- expect: BEGIN
BEGIN EXCLUSIVE TRANSACTION t1;
-- expect: COMMIT
COMMIT;
-- expect: COMMIT
END TRANSACTION;
-- expect: ROLLBACK
ROLLBACK;
-- expect: SAVEPOINT
SAVEPOINT s;
-- expect: RELEASE
RELEASE s;
-- expect: RELEASE
RELEASE SAVEPOINT s;
-- expect: ROLLBACK TO
ROLLBACK TO s;
-- expect: ROLLBACK TO
ROLLBACK TRANSACTION TO SAVEPOINT s;
-- expect: SELECT
EXPLAIN SELECT 1;
-- expect: SELECT
EXPLAIN QUERY PLAN SELECT 1;
-- expect: CREATE TABLE
CREATE TABLE t(a);
-- expect: CREATE TABLE
CREATE TEMP TABLE IF NOT EXISTS main.t(
  a INTEGER PRIMARY KEY ASC ON CONFLICT ROLLBACK AUTOINCREMENT,
  b VARCHAR(10) NOT NULL ON CONFLICT ABORT DEFAULT 'x',
  c DECIMAL(10, -2) DEFAULT -1 DEFAULT +1 DEFAULT (1+2) DEFAULT 5 DEFAULT abc DEFAULT indexed
    DEFAULT CURRENT_TIME NULL UNIQUE ON CONFLICT FAIL CHECK (c > 0) COLLATE nocase
    CONSTRAINT fk REFERENCES p(x) ON DELETE CASCADE ON UPDATE SET NULL ON INSERT SET DEFAULT
    MATCH full NOT DEFERRABLE INITIALLY DEFERRED,
  d "double quoted" 'str' NUMERIC(+5) REFERENCES q ON DELETE RESTRICT ON UPDATE NO ACTION
    DEFERRABLE INITIALLY IMMEDIATE,
  e DEFERRABLE,
  CONSTRAINT pk PRIMARY KEY (a COLLATE binary DESC, b AUTOINCREMENT) ON CONFLICT IGNORE,
  UNIQUE (b) ON CONFLICT REPLACE,
  CHECK (a < b) ON CONFLICT ROLLBACK
  FOREIGN KEY (c) REFERENCES p (x, y) ON DELETE SET NULL DEFERRABLE
) WITHOUT ROWID;
-- expect: CREATE TABLE
CREATE TABLE t2 AS SELECT 1;
-- expect: CREATE TABLE
CREATE TABLE t3(a PRIMARY KEY, b, PRIMARY KEY (b), FOREIGN KEY (a) REFERENCES p);
-- expect: CREATE TABLE
CREATE TABLE replace(key, temp, rowid, end, view, "select", [from], `where`);
-- error: unknown table option: nope
CREATE TABLE t(a) WITHOUT nope;
-- expect: DROP TABLE
DROP TABLE IF EXISTS main.t;
-- expect: DROP TABLE
DROP TABLE t;
-- expect: CREATE VIEW
CREATE TEMP VIEW IF NOT EXISTS v AS SELECT 1;
-- expect: CREATE VIEW
CREATE VIEW s.v AS SELECT 1;
-- expect: DROP VIEW
DROP VIEW IF EXISTS v;
-- expect: SELECT
SELECT DISTINCT a, b AS x, c y, 'str' 'alias', t.*, * FROM t;
-- expect: SELECT
SELECT ALL a FROM main.t AS x INDEXED BY i LEFT OUTER JOIN u NOT INDEXED ON x.a = u.a
  NATURAL JOIN v USING (a, b) CROSS JOIN w JOIN z, (SELECT 1) AS sq ON 1, (w, z) AS p, (q)
  NATURAL LEFT OUTER JOIN r
  WHERE a GROUP BY a, b HAVING count(*) > 1 ORDER BY a ASC, b DESC, c LIMIT 1 OFFSET 2;
-- expect: SELECT
SELECT * FROM (a);
-- expect: SELECT
SELECT 1 LIMIT 1, 2;
-- expect: SELECT
SELECT 1 LIMIT 5;
-- expect: SELECT
SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 EXCEPT SELECT 4 INTERSECT SELECT 5;
-- expect: SELECT
VALUES (1, 2), (3, 4), ();
-- expect: SELECT
SELECT 1 UNION VALUES (1), (2);
-- expect: SELECT
WITH x AS (SELECT 1), y(a, b) AS (VALUES (1, 2)) SELECT * FROM x, y;
-- expect: SELECT
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r;
-- expect: SELECT
SELECT NULL, a, left, left.c, 's'.c, t.c, d.t.c, 1, 1.5, X'00', 'x', ?, ?3, :n, @n, $n,
  a COLLATE nocase, b COLLATE 'binary', CAST(a AS INTEGER), f(DISTINCT a), g(a, b), h(),
  count(*), CURRENT_DATE, a AND b, a OR b, a < b, a > b, a >= b, a <= b, a = b, a == b,
  a != b, a <> b, a & b, a | b, a << b, a >> b, a + b, a - b, a * b, a / b, a % b, a || b,
  a LIKE b, a NOT GLOB b, a MATCH b ESCAPE c, a REGEXP b, a ISNULL, a NOTNULL, a NOT NULL,
  a IS b, a IS NOT b, NOT a, ~a, -a, +a, a BETWEEN b AND c, a NOT BETWEEN b AND c,
  a IN (1, 2), a NOT IN (), a IN (SELECT 1), a NOT IN main.t, a IN t, (SELECT 1),
  EXISTS (SELECT 1), CASE a WHEN 1 THEN 2 WHEN 3 THEN 4 ELSE 5 END, CASE WHEN a THEN b END,
  RAISE(IGNORE), RAISE(ROLLBACK, 'm'), RAISE(ABORT, 'm'), RAISE(FAIL, 'm'), (a),
  indexed(1), indexed, key, replace.temp;
-- expect: DELETE
WITH c AS (SELECT 1) DELETE FROM main.t INDEXED BY i WHERE a IN c;
-- expect: DELETE
DELETE FROM t NOT INDEXED;
-- expect: UPDATE
UPDATE OR REPLACE t INDEXED BY i SET a = 1, b = b + 1 WHERE c;
-- expect: UPDATE
UPDATE t SET a = 1;
-- expect: INSERT
INSERT INTO t (a, b) VALUES (1, 2);
-- expect: INSERT
INSERT OR IGNORE INTO main.t SELECT * FROM u;
-- expect: INSERT
REPLACE INTO t DEFAULT VALUES;
-- expect: INSERT
WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c;
-- expect: CREATE INDEX
CREATE UNIQUE INDEX IF NOT EXISTS main.i ON t (a COLLATE nocase ASC, b DESC, c) WHERE a > 0;
-- expect: CREATE INDEX
CREATE INDEX i ON t(a);
-- expect: DROP INDEX
DROP INDEX IF EXISTS main.i;
-- expect: DROP INDEX
DROP INDEX i;
-- expect: VACUUM
VACUUM;
-- expect: VACUUM
VACUUM main;
-- expect: PRAGMA
PRAGMA cache_size;
-- expect: PRAGMA
PRAGMA main.cache_size = 100;
-- expect: PRAGMA
PRAGMA cache_size(+100);
-- expect: PRAGMA
PRAGMA x = ON;
-- expect: PRAGMA
PRAGMA x = DELETE;
-- expect: PRAGMA
PRAGMA x = DEFAULT;
-- expect: PRAGMA
PRAGMA x = name;
-- expect: PRAGMA
PRAGMA x = 'str';
-- expect: PRAGMA
PRAGMA x = -5;
-- expect: PRAGMA
PRAGMA x(-1.5);
-- expect: PRAGMA
PRAGMA x = 1.5;
-- expect: CREATE TRIGGER
CREATE TEMP TRIGGER IF NOT EXISTS main.tr BEFORE INSERT ON t FOR EACH ROW WHEN new.a > 0 BEGIN
  INSERT OR FAIL INTO u (a) SELECT new.a;
  UPDATE OR ROLLBACK u SET a = 1 WHERE b;
  DELETE FROM u WHERE a;
  SELECT 1;
  REPLACE INTO u VALUES (1);
END;
-- expect: CREATE TRIGGER
CREATE TRIGGER tr AFTER DELETE ON t BEGIN SELECT 1; END;
-- expect: CREATE TRIGGER
CREATE TRIGGER tr INSTEAD OF UPDATE OF a, b ON v BEGIN SELECT RAISE(IGNORE); END;
-- expect: CREATE TRIGGER
CREATE TRIGGER tr UPDATE ON t BEGIN DELETE FROM u; END;
-- error: qualified table names are not allowed on INSERT, UPDATE, and DELETE statements within triggers
CREATE TRIGGER tr DELETE ON t BEGIN DELETE FROM main.u; END;
-- error: the INDEXED BY clause is not allowed on UPDATE or DELETE statements within triggers
CREATE TRIGGER tr DELETE ON t BEGIN UPDATE u INDEXED BY i SET a = 1; END;
-- error: the NOT INDEXED clause is not allowed on UPDATE or DELETE statements within triggers
CREATE TRIGGER tr DELETE ON t BEGIN DELETE FROM u NOT INDEXED; END;
-- expect: DROP TRIGGER
DROP TRIGGER IF EXISTS main.tr;
-- expect: DROP TRIGGER
DROP TRIGGER tr;
-- expect: ATTACH
ATTACH DATABASE 'f' AS x KEY 'k';
-- expect: ATTACH
ATTACH 'f' AS x;
-- expect: DETACH
DETACH DATABASE x;
-- expect: DETACH
DETACH x;
-- expect: REINDEX
REINDEX;
-- expect: REINDEX
REINDEX main.i;
-- expect: ANALYZE
ANALYZE;
-- expect: ANALYZE
ANALYZE main.t;
-- expect: ALTER TABLE
ALTER TABLE main.t RENAME TO u;
-- expect: ALTER TABLE
ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 0;
-- expect: ALTER TABLE
ALTER TABLE t ADD c;
-- expect: CREATE VIRTUAL TABLE
CREATE VIRTUAL TABLE IF NOT EXISTS main.v USING fts4;
-- expect: CREATE VIRTUAL TABLE
CREATE VIRTUAL TABLE v USING m(a, b(c, d) e, , f g (h (i)) j, 'k', key = value);
-- expect: SELECT
;;SELECT 1;
