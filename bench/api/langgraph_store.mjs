// The LangGraph PostgresStore both LangGraph benchmarks drive (a scratch
// install outside the repository provides the package): on the bench's
// PostgreSQL with its vector index (pgvector HNSW, cosine, as its setup makes
// it), embedding through the bench's fake endpoint like the service and the
// mem0ai peer, from the LANGGRAPH_BENCH_* variables:
//   LANGGRAPH_BENCH_PG_URL     postgres:// URL of its database
//   LANGGRAPH_BENCH_EMBED_URL  OpenAI-style base URL ending in /v1
//   LANGGRAPH_BENCH_POOL       connections of its pool (the clients' number)
import { createRequire } from "node:module";
import path from "node:path";

export const namespace = ["bench"];

export function newBenchStore(modulesDir, { dims = 1536 } = {}) {
  const require = createRequire(path.join(modulesDir, "package.json"));
  const { PostgresStore } = require("@langchain/langgraph-checkpoint-postgres/store");
  const env = process.env;
  const embedURL = `${env.LANGGRAPH_BENCH_EMBED_URL}/embeddings`;
  // One call per batch of texts, as an OpenAI-style client makes it.
  const embed = async (texts) => {
    const res = await fetch(embedURL, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer bench" },
      body: JSON.stringify({ model: "text-embedding-3-small", input: texts }),
    });
    if (!res.ok) throw new Error(`embeddings answered ${res.status}`);
    const body = await res.json();
    return body.data.map((d) => d.embedding);
  };
  return new PostgresStore({
    connectionOptions: { connectionString: env.LANGGRAPH_BENCH_PG_URL, max: Number(env.LANGGRAPH_BENCH_POOL || 16) },
    index: { dims, embed, fields: ["text"] },
  });
}
