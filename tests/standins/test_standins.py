"""The test stand-ins for the two database servers that cannot be installed here: the
"embedding" PostgreSQL extension and "jieba" configuration (tests/standins/stova), and the
MariaDB stored functions (tests/standins/tidb/functions.sql). Each test runs the service's
own statement shapes against them, through the psql and mariadb command-line clients, in a
database of its own."""

import math
import os
import re
import shutil
import subprocess
import uuid
from pathlib import Path
from urllib.parse import urlsplit, urlunsplit

import pytest

ROOT = Path(__file__).resolve().parents[2]
STOVA = ROOT / "tests" / "standins" / "stova"
TIDB_FUNCTIONS = ROOT / "tests" / "standins" / "tidb" / "functions.sql"

# The memory column list both repositories read positionally.
COLS = ("id, content, source, tags, metadata, memory_type, agent_id, session_id, "
        "state, version, updated_by, created_at, updated_at, superseded_by")


def require(name):
    value = os.environ.get(name, "")
    if not value:
        message = f"{name} is not set: start the test servers (scripts/test-services start)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return value


def unique_name():
    return "standins_" + uuid.uuid4().hex[:12]


class ClientError(Exception):
    pass


def run_client(argv, sql, env=None):
    """Runs a command-line client with sql on stdin; returns the tab-separated rows."""
    done = subprocess.run(argv, input=sql, capture_output=True, text=True, env=env, timeout=120)
    if done.returncode != 0:
        raise ClientError(done.stderr.strip())
    return [line.split("\t") for line in done.stdout.splitlines()]


# --- PostgreSQL with the "embedding" extension -----------------------------------------------

PSQL = "/usr/lib/postgresql/15/bin/psql" if os.path.exists("/usr/lib/postgresql/15/bin/psql") \
    else shutil.which("psql") or "psql"


class Pg:
    def __init__(self, dsn):
        self.dsn = dsn

    def on(self, database):
        parts = urlsplit(self.dsn)
        return Pg(urlunsplit(parts._replace(path="/" + database)))

    def run(self, sql):
        return run_client([PSQL, "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                           "-d", self.dsn, "-f", "-"], sql)


@pytest.fixture
def pg():
    admin = Pg(require("OVRIN_TEST_PG_DSN"))
    name = unique_name()
    admin.run(f"CREATE DATABASE {name}")
    yield admin.on(name)
    admin.run(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def stova_schema(model, dims):
    """The tenant-schema sequence for Stova with a database-side model, as the service sends
    it on a fresh database ("embedding" is created before "vector")."""
    quoted_model = model.replace("'", "''")
    options = '{"dimensions": %d}' % dims
    return f"""
CREATE EXTENSION IF NOT EXISTS embedding;
CREATE EXTENSION IF NOT EXISTS vector;
CREATE TABLE IF NOT EXISTS memories (
  id VARCHAR(36) PRIMARY KEY,
  content TEXT NOT NULL,
  source VARCHAR(100),
  tags JSONB,
  metadata JSONB,
  embedding VECTOR({dims}) GENERATED ALWAYS AS (EMBED_TEXT('{quoted_model}', content, '{options}')) STORED,
  memory_type VARCHAR(20) NOT NULL DEFAULT 'pinned',
  agent_id VARCHAR(100) NULL,
  session_id VARCHAR(100) NULL,
  state VARCHAR(20) NOT NULL DEFAULT 'active',
  version INT DEFAULT 1,
  updated_by VARCHAR(100),
  superseded_by VARCHAR(36) NULL,
  created_at TIMESTAMPTZ DEFAULT NOW(),
  updated_at TIMESTAMPTZ DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_memory_type ON memories(memory_type);
CREATE INDEX IF NOT EXISTS idx_memory_source ON memories(source);
CREATE INDEX IF NOT EXISTS idx_memory_state ON memories(state);
CREATE INDEX IF NOT EXISTS idx_memory_agent ON memories(agent_id);
CREATE INDEX IF NOT EXISTS idx_memory_session ON memories(session_id);
CREATE INDEX IF NOT EXISTS idx_memory_updated ON memories(updated_at);
CREATE OR REPLACE FUNCTION update_updated_at() RETURNS TRIGGER AS $$ BEGIN NEW.updated_at = NOW(); RETURN NEW; END; $$ LANGUAGE plpgsql;
DROP TRIGGER IF EXISTS trg_memories_updated ON memories;
CREATE TRIGGER trg_memories_updated BEFORE UPDATE ON memories FOR EACH ROW EXECUTE FUNCTION update_updated_at();
CREATE INDEX IF NOT EXISTS idx_memory_embedding ON memories USING hnsw (embedding vector_cosine_ops);
"""


def pg_insert(memories):
    """The database-side-mode insert, which leaves the embedding column out."""
    sql = ["PREPARE ins AS INSERT INTO memories (id, content, source, tags, metadata, memory_type, "
           "agent_id, session_id, state, version, updated_by, created_at, updated_at)\n"
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'active', $9, $10, NOW(), NOW());"]
    for mem_id, content in memories:
        text = content.replace("'", "''")
        sql.append(f"EXECUTE ins('{mem_id}', '{text}', NULL, '[]', NULL, 'pinned', NULL, NULL, 1, NULL);")
    return "\n".join(sql) + "\nDEALLOCATE ins;\n"


AUTO_VECTOR_SEARCH = f"""PREPARE search AS WITH scored AS (
SELECT {COLS}, VEC_EMBED_COSINE_DISTANCE(embedding, $1) AS distance
FROM memories
WHERE state = 'active' AND embedding IS NOT NULL
)
SELECT * FROM scored ORDER BY distance LIMIT $2;
"""


def search(pg, query):
    """(id, distance) of the database-side semantic search, nearest first."""
    text = query.replace("'", "''")
    rows = pg.run(AUTO_VECTOR_SEARCH + f"EXECUTE search('{text}', 10);")
    return [(row[0], float(row[14])) for row in rows]


def test_stova_generated_column_fills_and_ranks(pg):
    pg.run(stova_schema("o'model", 1024))
    pg.run(pg_insert([
        ("coffee", "I drink coffee every morning"),
        ("cat", "The cat sleeps on the sofa"),
        ("tax", "Quarterly tax report due by April"),
        ("zh", "我每天早上喝咖啡"),
    ]))

    filled = pg.run("SELECT id, vector_dims(embedding), round(vector_norm(embedding)::numeric, 4) "
                    "FROM memories ORDER BY id")
    assert filled == [[i, "1024", "1.0000"] for i in ("cat", "coffee", "tax", "zh")]

    ranked = search(pg, "Coffee in the MORNING?")
    assert [mem_id for mem_id, _ in ranked[:2]] == ["coffee", "cat"]  # 2 shared words, then "the"
    distances = dict(ranked)
    assert 0 < distances["coffee"] < distances["cat"] < 1
    assert distances["tax"] == pytest.approx(1, abs=1e-6)

    identical = dict(search(pg, "The cat sleeps on the sofa"))
    assert identical["cat"] == pytest.approx(0, abs=1e-6)
    assert 0 < dict(search(pg, "咖啡"))["zh"] < 1  # CJK characters embed one by one

    # The service's updates: new content is embedded afresh; other changes keep the vector.
    update = ("PREPARE upd AS UPDATE memories SET content = $1, tags = $2, metadata = $3, "
              "version = version + 1, updated_by = $4, updated_at = NOW()\nWHERE id = $5;\n")
    before = pg.run("SELECT embedding::text FROM memories WHERE id = 'cat'")
    pg.run(update + "EXECUTE upd('The cat sleeps on the sofa', '[\"pets\"]', NULL, NULL, 'cat');")
    assert pg.run("SELECT embedding::text FROM memories WHERE id = 'cat'") == before
    pg.run(update + "EXECUTE upd('coffee every morning', '[]', NULL, NULL, 'tax');")
    assert search(pg, "I drink coffee every morning")[1][0] == "tax"


# Distances between the embedding of a and the text b: exact values where the bag of words
# decides them, an open interval where only partial overlap is claimed.
EMBEDDING_CASES = [
    ("Coffee, MORNING!", "coffee morning", 0.0),          # case and punctuation ignored
    ("morning coffee", "coffee  morning", 0.0),           # word order ignored
    ("coffee morning", "coffee evening", (0.0, 1.0)),
    ("apple banana", "cherry date", 1.0),
    ("我喜欢咖啡", "咖啡", (0.0, 1.0)),
    ("", "", 0.0),                                        # word-less texts share one direction
    ("...", "", 0.0),
    ("", "coffee", 1.0),                                  # ... orthogonal to any words
]


def test_stova_embedding_cases(pg):
    pg.run("CREATE EXTENSION embedding; CREATE EXTENSION vector;")
    values = ", ".join("(%d, '%s', '%s')" % (i, a.replace("'", "''"), b.replace("'", "''"))
                       for i, (a, b, _) in enumerate(EMBEDDING_CASES))
    rows = pg.run("SELECT VEC_EMBED_COSINE_DISTANCE(EMBED_TEXT('m', a, '{\"dimensions\": 256}')::vector(256), b) "
                  f"FROM (VALUES {values}) AS c(i, a, b) ORDER BY i")
    for (a, b, want), (got,) in zip(EMBEDDING_CASES, rows):
        got = float(got)
        if isinstance(want, tuple):
            assert want[0] < got < want[1], (a, b, got)
        else:
            assert got == pytest.approx(want, abs=1e-6), (a, b, got)

    dims = pg.run("SELECT cardinality(EMBED_TEXT('m', 'x', '{\"dimensions\": 8}')), "
                  "cardinality(EMBED_TEXT('m', 'x', NULL)), cardinality(EMBED_TEXT('m', 'x', '{}')), "
                  "EMBED_TEXT('m', NULL, NULL) IS NULL")
    assert dims == [["8", "1024", "1024", "t"]]
    for options, error in [('{"dimensions": 0}', "between 1 and 16000"),
                           ("dimensions=8", "invalid input syntax for type json")]:
        with pytest.raises(ClientError, match=error):
            pg.run(f"SELECT EMBED_TEXT('m', 'x', '{options}')")
    # A column narrower than the options say is refused by pgvector's own check.
    with pytest.raises(ClientError, match="expected 4 dimensions, not 8"):
        pg.run("CREATE TABLE t (c text, e VECTOR(4) GENERATED ALWAYS AS "
               "(EMBED_TEXT('m', c, '{\"dimensions\": 8}')) STORED); INSERT INTO t VALUES ('x')")


def test_stova_jieba_configuration_create_and_drop(pg):
    pg.run(stova_schema("m", 64))
    pg.run(pg_insert([("a", "green tea after lunch"), ("b", "black coffee")]))
    fts = (f"PREPARE fts AS SELECT {COLS}, ts_rank(to_tsvector('jieba', content), "
           "plainto_tsquery('jieba', $1)) AS fts_score\nFROM memories\n"
           "WHERE state = 'active' AND to_tsvector('jieba', content) @@ plainto_tsquery('jieba', $1)\n"
           "ORDER BY fts_score DESC\nLIMIT $2;\nEXECUTE fts('Tea', 10);")

    pg.run((STOVA / "jieba_create.sql").read_text())
    assert [row[0] for row in pg.run(fts)] == ["a"]

    pg.run((STOVA / "jieba_drop.sql").read_text())
    pg.run((STOVA / "jieba_drop.sql").read_text())  # dropping an absent one is fine
    with pytest.raises(ClientError) as missing:
        pg.run(fts)
    assert "text search configuration" in str(missing.value) and "jieba" in str(missing.value)


# --- MariaDB with the stored functions ------------------------------------------------------

def tidb_statements():
    """The statements of functions.sql: pieces between lines holding only "-- ;;", without
    the pieces that hold only comments."""
    pieces = re.split(r"(?m)^[ \t]*-- ;;[ \t]*$", TIDB_FUNCTIONS.read_text())
    return [p.strip() for p in pieces
            if any(line.strip() and not line.strip().startswith("--") for line in p.splitlines())]


class MariaDB:
    def __init__(self, database=None):
        dsn = require("OVRIN_TEST_MYSQL_DSN")
        match = re.match(r"([^:@]*)(?::([^@]*))?@", dsn)
        assert match, "unexpected OVRIN_TEST_MYSQL_DSN form"
        self.argv = ["mariadb", "--no-defaults", "--protocol=tcp", "--batch", "--skip-column-names",
                     "-h", require("OVRIN_TEST_MYSQL_HOST"), "-P", require("OVRIN_TEST_MYSQL_PORT"),
                     "-u", match.group(1)] + ([database] if database else [])
        self.env = dict(os.environ, MYSQL_PWD=match.group(2) or "")

    def run(self, sql):
        return run_client(self.argv, sql, self.env)

    def apply(self, statements):
        """Sends each statement whole, as a client library would (no splitting at ";")."""
        self.run("".join(f"DELIMITER //\n{s}\n//\n" for s in statements))


@pytest.fixture
def my():
    name = unique_name()
    admin = MariaDB()
    admin.run(f"CREATE DATABASE {name} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci")
    db = MariaDB(name)
    db.apply(tidb_statements())
    yield db
    admin.run(f"DROP DATABASE IF EXISTS {name}")


def literal(text):
    """text as a MariaDB string literal (backslash escapes on, MariaDB's default)."""
    return "'" + text.replace("\\", "\\\\").replace("'", "''") + "'"


def null_or_float(value):
    return None if value == "NULL" else float(value)


def test_tidb_vec_cosine_distance(my):
    wide = [math.sin(i + 1) * 10 ** (i % 7 - 3) for i in range(1536)]
    wide_text = "[" + ",".join("%g" % v for v in wide) + "]"
    wide_neg = "[" + ",".join("%g" % -v for v in wide) + "]"
    cases = [
        ("'[1,0]'", "'[1,0]'", 0.0),
        ("'[1,0]'", "'[0,3]'", 1.0),
        ("'[1,2]'", "'[-1,-2]'", 2.0),
        ("'[2,4]'", "'[0.5,1]'", 0.0),
        ("'[1e-05,2,-1.5e+06]'", "' [ 0.00001 , 2.0 ,-1500000] '", 0.0),
        ("'[3,4]'", "'[4,3]'", 1 - 24 / 25),
        (f"'{wide_text}'", f"'{wide_text}'", 0.0),
        (f"'{wide_text}'", f"'{wide_neg}'", 2.0),
        ("NULL", "'[1]'", None),
        ("'[1]'", "NULL", None),
        ("'[0,0]'", "'[1,1]'", None),
    ]
    select = ", ".join(f"VEC_COSINE_DISTANCE({a}, {b})" for a, b, _ in cases)
    (row,) = my.run(f"SELECT {select}")
    for (a, b, want), got in zip(cases, row):
        got = null_or_float(got)
        assert (got is None) == (want is None) and (want is None or got == pytest.approx(want, abs=1e-9)), \
            (a[:40], b[:40], got)

    for a, b, error in [("[1,2]", "[1,2,3]", "different dimensions: 2 and 3"),
                        ("[1,x]", "[1,2]", "not a vector text: \\[1,x\\]"),
                        ("[1,2]", "1,2", "not a vector text: 1,2"),
                        ("[1,,2]", "[1,2,3]", "not a vector text")]:
        with pytest.raises(ClientError, match=error):
            my.run(f"SELECT VEC_COSINE_DISTANCE('{a}', '{b}')")


def test_tidb_fts_match_word_scores(my):
    cases = [  # (needle, haystack)
        ("coffee", "I like tea"),
        ("cof", "coffee"),                      # whole words only
        ("coffee", "I like COFFEE."),
        ("COFFEE", "coffee, coffee and coffee"),
        ("coffee morning", "Coffee in the morning"),
        ("coffee coffee", "coffee"),             # a repeated needle word counts once
        ("咖啡", "我每天早上喝咖啡"),
    ]
    select = ", ".join("fts_match_word('%s', '%s')" % c for c in cases)
    (row,) = my.run(f"SELECT {select}")
    none, partial, once, thrice, two_words, repeated, cjk = (float(v) for v in row)
    assert none == 0 and partial == 0
    assert 0 < once < thrice < two_words  # more words matched outrank more occurrences
    assert repeated == once and cjk > 0


def test_tidb_repository_statements_on_longtext_embeddings(my):
    # The MySQL-flavour table: the TiDB repository's client-side statements on vector text.
    my.run("""CREATE TABLE IF NOT EXISTS memories (
  id VARCHAR(36) PRIMARY KEY, content TEXT NOT NULL, source VARCHAR(100), tags JSON,
  metadata JSON, embedding LONGTEXT NULL, memory_type VARCHAR(20) NOT NULL DEFAULT 'pinned',
  agent_id VARCHAR(100) NULL, session_id VARCHAR(100) NULL,
  state VARCHAR(20) NOT NULL DEFAULT 'active', version INT DEFAULT 1, updated_by VARCHAR(100),
  superseded_by VARCHAR(36) NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  INDEX idx_memory_type (memory_type), INDEX idx_source (source), INDEX idx_state (state),
  INDEX idx_agent (agent_id), INDEX idx_session (session_id), INDEX idx_updated (updated_at))""")
    insert = ("PREPARE ins FROM 'INSERT INTO memories (id, content, source, tags, metadata, embedding, "
              "memory_type, agent_id, session_id, state, version, updated_by, created_at, updated_at)\n"
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ''active'', ?, ?, NOW(), NOW())';\n")
    rows = [  # id, content, tags, embedding
        ("both", "Coffee every morning", '["drink"]', "[0.5,1e-05,1.5e+06]"),
        ("one", "coffee", '["drink","x"]', "[0.5,-0.0123,0.25]"),
        ("untagged", "coffee morning coffee", "[]", "[1,0,0]"),
        ("other", "green tea", '["drink"]', None),
        ("old", "coffee morning", '["drink"]', "[0.5,1e-05,1.5e+06]"),
    ]
    for mem_id, content, tags, vec in rows:
        vec_sql = "NULL" if vec is None else f"'{vec}'"
        insert += (f"SET @id = '{mem_id}', @c = '{content}', @t = '{tags}', @e = {vec_sql};\n"
                   "EXECUTE ins USING @id, @c, NULL, @t, NULL, @e, 'pinned', NULL, NULL, 1, NULL;\n")
    my.run(insert + "UPDATE memories SET state = 'archived' WHERE id = 'old';")

    # Full-text search: the text is written into the statement with backslashes, then quotes,
    # doubled; only the filter values and the limit are bound.
    query = "coffee's \\ morning"
    q = literal(query)[1:-1]
    fts = (f"SELECT {COLS}, fts_match_word('{q}', content) AS fts_score\nFROM memories\n"
           f"WHERE state = 'active' AND JSON_CONTAINS(tags, ?) AND fts_match_word('{q}', content)\n"
           f"ORDER BY fts_match_word('{q}', content) DESC\nLIMIT ?")
    found = my.run(f"PREPARE fts FROM {literal(fts)};\n"
                   "SET @tag = '\"drink\"', @lim = 10;\nEXECUTE fts USING @tag, @lim;")
    assert [(r[0], float(r[14])) for r in found] == [("both", 2.0), ("one", 1.0)]

    vector = ("SELECT " + COLS + ", VEC_COSINE_DISTANCE(embedding, ?) AS distance\nFROM memories\n"
              "WHERE state = 'active' AND embedding IS NOT NULL\n"
              "ORDER BY VEC_COSINE_DISTANCE(embedding, ?)\nLIMIT ?")
    nearest = my.run(f"PREPARE vs FROM {literal(vector)};\nSET @q = '[0.5,1e-05,1.5e+06]', @lim = 10;\n"
                     "EXECUTE vs USING @q, @q, @lim;")
    assert [r[0] for r in nearest] == ["both", "one", "untagged"]
    assert float(nearest[0][14]) == pytest.approx(0, abs=1e-12)
