-- Seeds a memories table (the PostgreSQL tenant schema must exist) with
-- clustered synthetic data for search measurements, generated inside the
-- server (no client-side vectors):
--   embeddings: 100 random unit centres in 1536 dimensions; each row is a
--     centre plus uniform noise of about the centre's length, normalised;
--   agent_id:   'agent-0' .. 'agent-9', 10 % each, independent of the centre;
--   session_id: 'session-0' .. 'session-49', 2 % each;
--   memory_type: 'pinned' for a quarter, 'insight' otherwise;
--   state:      'archived' for 5 %, 'active' otherwise;
--   content:    12 words drawn from a small vocabulary, plus one rare word
--     ('zyxwrare' || n % 1000) so selective searches have something to find.
-- Queries for measurements: seed_queries, 100 more points drawn the same way.
--
--   psql "$DSN" -v rows=100000 -f bench/search/seed_memories.sql
--
-- Deterministic for a given row count (setseed). Takes about 1 s per
-- 1,000 rows on two cores; build indexes afterwards, not before.
\if :{?rows}
\else
  \set rows 10000
\endif

SELECT setseed(0.4242);

DROP TABLE IF EXISTS seed_centres;
CREATE TABLE seed_centres AS
SELECT c AS id,
       l2_normalize(ARRAY(SELECT random() - 0.5 FROM generate_series(1, 1536) WHERE c >= 0)::vector(1536)) AS v
FROM generate_series(0, 99) AS c;

-- 0.0866 wide uniform noise: a standard deviation of 0.025 per dimension,
-- about 1.0 in length, so clusters overlap the way real topics do.
CREATE OR REPLACE FUNCTION pg_temp.seed_point(centre vector) RETURNS vector AS $$
  SELECT l2_normalize(centre + ARRAY(SELECT (random() - 0.5) * 0.0866 FROM generate_series(1, 1536))::vector(1536))
$$ LANGUAGE sql VOLATILE;

CREATE OR REPLACE FUNCTION pg_temp.seed_words(n int) RETURNS text AS $$
  SELECT string_agg((ARRAY['coffee','garden','travel','meeting','python','budget','weekend','report',
                           'lisbon','music','running','dinner','project','deadline','family','book',
                           'the','a','with','and','to','of','in','on','café','naïve','東京','会议'])
                    [1 + floor(random() * 28)::int], ' ')
  FROM generate_series(1, 12) WHERE n >= 0
$$ LANGUAGE sql VOLATILE;

TRUNCATE memories;
INSERT INTO memories (id, content, tags, embedding, memory_type, agent_id, session_id, state)
SELECT 'seed-' || g,
       pg_temp.seed_words(g) || ' zyxwrare' || (g % 1000),
       '[]'::jsonb,
       pg_temp.seed_point(seed_centres.v),
       CASE WHEN g % 4 = 0 THEN 'pinned' ELSE 'insight' END,
       'agent-' || (g % 10),
       'session-' || (g % 50),
       CASE WHEN g % 20 = 7 THEN 'archived' ELSE 'active' END
-- The centre is drawn in a subquery of its own: a volatile select list keeps
-- it from being flattened, so each row draws once.
FROM (SELECT g, floor(random() * 100)::int AS centre FROM generate_series(1, :rows) AS g) AS drawn
JOIN seed_centres ON seed_centres.id = drawn.centre;

DROP TABLE IF EXISTS seed_queries;
CREATE TABLE seed_queries AS
SELECT drawn.q AS id, pg_temp.seed_point(seed_centres.v) AS v
FROM (SELECT q, floor(random() * 100)::int AS centre FROM generate_series(1, 100) AS q) AS drawn
JOIN seed_centres ON seed_centres.id = drawn.centre;

ANALYZE memories;
