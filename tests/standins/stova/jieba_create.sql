-- A stand-in for the Chinese word-segmentation text-search configuration: the name is what
-- the service probes for; a real segmenter needs a parser written in C, so this copies
-- "simple" (a run of CJK characters without spaces stays one token).
CREATE TEXT SEARCH CONFIGURATION jieba (COPY = simple);
