// The mem0ai Memory both mem0 benchmarks drive (a scratch install outside
// the repository provides the class): its pgvector store on the bench's
// PostgreSQL and the bench's fake embedder, from the MEM0_BENCH_* variables.
export function benchPgConfig() {
  const env = process.env;
  return {
    host: env.MEM0_BENCH_PG_HOST,
    port: Number(env.MEM0_BENCH_PG_PORT),
    user: env.MEM0_BENCH_PG_USER,
    password: env.MEM0_BENCH_PG_PASSWORD,
    dbname: env.MEM0_BENCH_PG_DB,
  };
}

export function newBenchMemory(Memory, { collection, hnsw = false, history = null }) {
  const env = process.env;
  const pgConfig = benchPgConfig();
  return new Memory({
    embedder: {
      provider: "openai",
      config: { apiKey: "bench", baseURL: env.MEM0_BENCH_EMBED_URL, model: "text-embedding-3-small",
                embeddingDims: 1536 },
    },
    vectorStore: {
      provider: "pgvector",
      config: { ...pgConfig, collectionName: collection, embeddingModelDims: 1536, dimension: 1536, hnsw },
    },
    // Inference is never asked for; the model is pointed at the fake all the same.
    llm: { provider: "openai", config: { apiKey: "bench", baseURL: env.MEM0_BENCH_EMBED_URL, model: "bench" } },
    ...(history === null ? { disableHistory: true } : { historyDbPath: history, disableHistory: false }),
  });
}
