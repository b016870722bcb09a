-- Test stand-ins for the vector and full-text functions of the MySQL-protocol server with
-- vector search, as stored functions for MariaDB 10.11: with them the TiDB repository's
-- client-side statements (vector text in the LONGTEXT embedding column of the MySQL-flavour
-- table) run end to end. A test creates them in its own database; they are found there by
-- their unqualified names.
--
-- Applying this file: statements are separated by a line holding only "-- ;;" (a comment,
-- so no DELIMITER client command is needed). Send each piece whole as one statement without
-- parameters (MariaDB also accepts these as prepared statements), skipping pieces that hold
-- nothing but comments and blank lines
-- (tests/support/standins.hpp and tests/standins/test_standins.py do exactly that). Every
-- statement is CREATE OR REPLACE, so applying the file again is harmless. The session that
-- applies it must leave backslash escapes on (MariaDB's default sql_mode): the routine bodies
-- are stored with that session's sql_mode and some of their literals hold backslashes.
--
-- The functions need CREATE ROUTINE in the database (ALL PRIVILEGES covers it) and, only
-- when the server writes a binary log, log_bin_trust_function_creators or SUPER.
-- ;;

-- VEC_COSINE_DISTANCE(a, b): 1 - a.b / (|a| |b|) over two vectors in text form
-- ("[0.1,-2,1e-05]"; blanks around values allowed). NULL when either is NULL, empty or a zero
-- vector; an error when either is malformed or their dimensions differ.
CREATE OR REPLACE FUNCTION VEC_COSINE_DISTANCE(a LONGTEXT, b LONGTEXT) RETURNS DOUBLE
  DETERMINISTIC NO SQL
BEGIN
  -- latin1 copies: LOCATE and SUBSTRING then seek by byte instead of counting utf8mb4
  -- characters from the start, which keeps the walk linear (25 times faster at 1536
  -- dimensions). Vector texts are ASCII, so nothing is lost.
  DECLARE sa, sb LONGTEXT CHARACTER SET latin1;
  DECLARE na, nb, la, pa, pb, ea, eb BIGINT DEFAULT 0;
  DECLARE x, y, dot, xx, yy DOUBLE DEFAULT 0;
  DECLARE msg VARCHAR(255);
  -- One vector: "[" then numbers separated by "," then "]", blanks allowed around each;
  -- written with bracket classes instead of backslashes.
  DECLARE num VARCHAR(100) DEFAULT '[-+]?([0-9]+([.][0-9]*)?|[.][0-9]+)([eE][-+]?[0-9]+)?';
  DECLARE shape VARCHAR(255) DEFAULT CONCAT('^[[:space:]]*[[][[:space:]]*(', num,
    '[[:space:]]*(,[[:space:]]*', num, '[[:space:]]*)*)?[]][[:space:]]*$');
  IF a IS NULL OR b IS NULL THEN
    RETURN NULL;
  END IF;
  -- Checked before the latin1 copy: REGEXP would convert a latin1 text back to UTF-8.
  IF NOT a REGEXP shape OR NOT b REGEXP shape THEN
    SET msg = CONCAT('VEC_COSINE_DISTANCE: not a vector text: ', LEFT(IF(a REGEXP shape, b, a), 60));
    SIGNAL SQLSTATE '22000' SET MESSAGE_TEXT = msg;
  END IF;
  SET sa = TRIM(a), sb = TRIM(b);
  -- Strip the brackets; a trailing comma gives every value one to end at.
  SET sa = TRIM(SUBSTRING(sa, 2, LENGTH(sa) - 2)), sb = TRIM(SUBSTRING(sb, 2, LENGTH(sb) - 2));
  SET na = IF(sa = '', 0, LENGTH(sa) - LENGTH(REPLACE(sa, ',', '')) + 1),
      nb = IF(sb = '', 0, LENGTH(sb) - LENGTH(REPLACE(sb, ',', '')) + 1);
  IF na <> nb THEN
    SET msg = CONCAT('VEC_COSINE_DISTANCE: vectors have different dimensions: ', na, ' and ', nb);
    SIGNAL SQLSTATE '22000' SET MESSAGE_TEXT = msg;
  END IF;
  SET sa = CONCAT(sa, ','), sb = CONCAT(sb, ','), la = IF(na = 0, 0, LENGTH(sa)), pa = 1, pb = 1;
  WHILE pa < la DO
    SET ea = LOCATE(',', sa, pa), eb = LOCATE(',', sb, pb),
        x = SUBSTRING(sa, pa, ea - pa), y = SUBSTRING(sb, pb, eb - pb),
        dot = dot + x * y, xx = xx + x * x, yy = yy + y * y,
        pa = ea + 1, pb = eb + 1;
  END WHILE;
  IF xx = 0 OR yy = 0 THEN
    RETURN NULL;
  END IF;
  RETURN 1 - GREATEST(-1, LEAST(1, dot / SQRT(xx * yy)));
END
-- ;;

-- The words of a text, lower-cased and separated by two blanks (no blanks at either end):
-- every Han, Hiragana or Katakana character is a word of its own (those scripts put no
-- spaces between words); otherwise a word is a run of letters, digits and combining marks.
-- Two blanks between words let ' word ' match every occurrence, adjacent ones included.
CREATE OR REPLACE FUNCTION fts_words(s LONGTEXT CHARACTER SET utf8mb4)
  RETURNS LONGTEXT CHARACTER SET utf8mb4
  DETERMINISTIC NO SQL
RETURN TRIM(REGEXP_REPLACE(
  REGEXP_REPLACE(LOWER(s), '(\\p{Han}|\\p{Hiragana}|\\p{Katakana})', ' \\1 '),
  '[^\\p{L}\\p{N}\\p{M}]+', '  '))
-- ;;

-- fts_match_word(needle, haystack): 0 when no word of needle occurs in haystack (compared
-- lower-cased, whole words), otherwise the sum over the distinct words of needle found in
-- haystack of 2 - 1/occurrences: each matched word adds 1 to 2, so more matched words always
-- rank higher and, among equals, more occurrences do. NULL when either argument is NULL.
CREATE OR REPLACE FUNCTION fts_match_word(needle TEXT CHARACTER SET utf8mb4,
                                          haystack LONGTEXT CHARACTER SET utf8mb4)
  RETURNS DOUBLE
  DETERMINISTIC NO SQL
BEGIN
  DECLARE h, rest, seen LONGTEXT CHARACTER SET utf8mb4;
  DECLARE w TEXT CHARACTER SET utf8mb4;
  DECLARE n BIGINT;
  DECLARE score DOUBLE DEFAULT 0;
  IF needle IS NULL OR haystack IS NULL THEN
    RETURN NULL;
  END IF;
  SET h = CONCAT(' ', fts_words(haystack), ' '), rest = fts_words(needle), seen = ' ';
  WHILE CHAR_LENGTH(rest) > 0 DO
    SET w = SUBSTRING_INDEX(rest, ' ', 1);
    SET rest = SUBSTRING(rest, CHAR_LENGTH(w) + 3);
    -- REPLACE compares exactly, where LOCATE would follow the accent-blind collation.
    IF CHAR_LENGTH(REPLACE(seen, CONCAT(' ', w, ' '), '')) = CHAR_LENGTH(seen) THEN
      SET seen = CONCAT(seen, w, '  ');
      SET n = (CHAR_LENGTH(h) - CHAR_LENGTH(REPLACE(h, CONCAT(' ', w, ' '), '')))
              DIV (CHAR_LENGTH(w) + 2);
      IF n > 0 THEN
        SET score = score + 2 - 1e0 / n;
      END IF;
    END IF;
  END WHILE;
  RETURN score;
END
