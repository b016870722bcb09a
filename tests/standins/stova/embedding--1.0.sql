-- Test stand-in for the database-side embedding functions: a deterministic hashed
-- bag-of-words in place of a real model, so the generated embedding column and database-side
-- semantic search run end to end on PostgreSQL + pgvector.
--
-- The extension does not require "vector": the tenant schema creates "embedding" before
-- "vector" on a fresh database, so nothing here may name the vector type. EMBED_TEXT returns
-- real[], which pgvector's assignment cast turns into the VECTOR(n) of the generated column
-- (checking the dimension), and VEC_EMBED_COSINE_DISTANCE takes real[], which pgvector casts
-- a vector to implicitly.
--
-- Embedding of a text with N dimensions: lower-case it, split it into words (every CJK
-- ideograph or kana is a word of its own, as those scripts put no spaces between words;
-- anything else is a word when it runs between separators), hash each word with md5 into one
-- of the dimensions 2..N with a sign, sum, and scale to length 1. Dimension 1 is kept for a
-- text without words (or whose word signs cancel out): it embeds as the unit vector along
-- dimension 1, so it is a valid cosine operand (a zero vector gives NaN in pgvector), equal
-- to any other word-less text and orthogonal to every text with words. The model name is
-- ignored: a query text is embedded the same way whatever model filled the column.

\echo Use "CREATE EXTENSION embedding" to load this file. \quit

CREATE FUNCTION @extschema@.embedding_words(content text) RETURNS SETOF text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT m[1]
  FROM pg_catalog.regexp_matches(
    pg_catalog.lower(content),
    -- one CJK character | a run of characters that are neither separators nor CJK
    E'([\\u3040-\\u30ff\\u3400-\\u4dbf\\u4e00-\\u9fff\\uf900-\\ufaff]'
    '|[^\\s!-/:-@\\[-`{-~\\u0001-\\u001f\\u007f-\\u00bf\\u00d7\\u00f7\\u2000-\\u206f'
    '\\u3000-\\u303f\\uff00-\\uff0f\\uff1a-\\uff20\\uff3b-\\uff40\\uff5b-\\uff65'
    '\\u3040-\\u30ff\\u3400-\\u4dbf\\u4e00-\\u9fff\\uf900-\\ufaff]+)',
    'g') AS m
$$;

-- The non-zero dimensions (1-based) of the unnormalised embedding of content in dims
-- dimensions, with their weights.
CREATE FUNCTION @extschema@.embedding_terms(content text, dims integer,
                                            OUT dim integer, OUT weight double precision)
RETURNS SETOF record
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  WITH hashed AS (
    SELECT pg_catalog.md5(w) AS h FROM @extschema@.embedding_words(content) AS w
  ), summed AS (
    SELECT CASE WHEN dims < 2 THEN 1
                ELSE 2 + (('x' || substr(h, 1, 8))::bit(32)::bigint % (dims - 1))::integer
           END AS dim,
           sum(CASE WHEN strpos('01234567', substr(h, 9, 1)) > 0 THEN 1.0 ELSE -1.0 END)
             ::double precision AS weight
    FROM hashed
    GROUP BY 1
  ), nonzero AS (
    SELECT dim, weight FROM summed WHERE weight <> 0
  )
  SELECT dim, weight FROM nonzero
  UNION ALL
  SELECT 1, 1.0::double precision WHERE NOT EXISTS (SELECT FROM nonzero)
$$;

-- The embedding of content as a dense unit-length array of dims values.
CREATE FUNCTION @extschema@.embedding_dense(content text, dims integer) RETURNS real[]
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
AS $$
DECLARE
  result real[] := array_fill(0::real, ARRAY[dims]);
  dims_used integer[] := '{}';
  weights double precision[] := '{}';
  norm double precision;
BEGIN
  SELECT array_agg(dim), array_agg(weight), sqrt(sum(weight * weight))
  INTO dims_used, weights, norm
  FROM @extschema@.embedding_terms(content, dims);
  FOR i IN 1 .. cardinality(dims_used) LOOP
    result[dims_used[i]] := (weights[i] / norm)::real;
  END LOOP;
  RETURN result;
END
$$;

-- EMBED_TEXT(model, content, options): options is a JSON object whose "dimensions" member
-- gives the number of dimensions (1024 when options is empty or has none). NULL content
-- gives NULL.
CREATE FUNCTION @extschema@.embed_text(model text, content text, options text) RETURNS real[]
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
AS $$
DECLARE
  dims integer := 1024;
  opts jsonb;
BEGIN
  IF content IS NULL THEN
    RETURN NULL;
  END IF;
  IF options IS NOT NULL AND btrim(options) <> '' THEN
    opts := options::jsonb;
    IF jsonb_typeof(opts) <> 'object' THEN
      RAISE EXCEPTION 'EMBED_TEXT: options must be a JSON object, got %', options;
    END IF;
    IF opts ? 'dimensions' THEN
      dims := (opts ->> 'dimensions')::integer;
    END IF;
  END IF;
  -- pgvector's own limit; it also keeps a bad option from allocating without bound.
  IF dims IS NULL OR dims < 1 OR dims > 16000 THEN
    RAISE EXCEPTION 'EMBED_TEXT: "dimensions" must be between 1 and 16000, got %',
      coalesce(dims::text, 'null');
  END IF;
  RETURN @extschema@.embedding_dense(content, dims);
END
$$;

-- VEC_EMBED_COSINE_DISTANCE(v, text): the cosine distance between v and the embedding of
-- text at v's dimension, 0 for the same direction and 2 for opposite ones. NaN when v is a
-- zero vector, as pgvector's <=> gives.
CREATE FUNCTION @extschema@.vec_embed_cosine_distance(v real[], query text)
RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  WITH q AS (
    SELECT dim, weight FROM @extschema@.embedding_terms(query, cardinality(v))
  ), parts AS (
    SELECT (SELECT sqrt(sum(x::double precision * x)) FROM unnest(v) AS x) AS vnorm,
           (SELECT sqrt(sum(weight * weight)) FROM q) AS qnorm,
           (SELECT coalesce(sum(v[dim]::double precision * weight), 0) FROM q) AS dot
  )
  SELECT CASE WHEN vnorm IS NULL THEN NULL
              WHEN vnorm = 0 THEN 'NaN'::double precision
              ELSE 1 - greatest(-1, least(1, dot / (vnorm * qnorm)))
         END
  FROM parts
$$;
