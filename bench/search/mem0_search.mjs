// The peer side of the hybrid search figure: the mem0ai package's
// open-source Memory.search (its vector search, its keyword search and the
// ranking it applies) by C concurrent callers for S seconds over memories
// already in its pgvector collection, embedding through the same fake
// endpoint as our service.
//
// Usage: node mem0_search.mjs MODULES_DIR load QUERIES_FILE CONTENTS_FILE CLIENTS
//          adds every line of CONTENTS_FILE (infer off, user "bench")
//        node mem0_search.mjs MODULES_DIR search QUERIES_FILE SECONDS CLIENTS
//          prints search16.mem0<suffix>_rps= and search16.mem0<suffix>_hits=
//          (results of the last call)
// Env:   MEM0_BENCH_PG_{HOST,PORT,USER,PASSWORD,DB}, MEM0_BENCH_EMBED_URL,
//        MEM0_BENCH_COLLECTION, MEM0_BENCH_HNSW=1 (its HNSW option),
//        MEM0_BENCH_SUFFIX (appended to the figure names).

import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

import { newBenchMemory } from "../api/mem0_memory.mjs";
import { runClients } from "../support/clients.mjs";

const [modulesDir, mode, queriesFile, arg, clientsArg] = process.argv.slice(2);
const clients = Number(clientsArg);
const require = createRequire(path.join(modulesDir, "package.json"));
const { Memory } = require("mem0ai/oss");

const env = process.env;
const memory = newBenchMemory(Memory, { collection: env.MEM0_BENCH_COLLECTION, hnsw: env.MEM0_BENCH_HNSW === "1" });

const lines = (file) => fs.readFileSync(file, "utf8").split("\n").filter((l) => l.length > 0);


if (mode === "load") {
  const contents = lines(arg);
  let next = 0;
  await runClients(clients, "mem0_search", async () => {
    for (let i = next++; i < contents.length; i = next++) {
      await memory.add(contents[i], { userId: "bench", infer: false });
    }
  });
  process.exit(0);
}

const queries = lines(queriesFile);
const until = Date.now() + Number(arg) * 1000;
let done = 0;
let hits = 0;
// One search before timing: it opens what it opens lazily.
await memory.search(queries[0], { filters: { user_id: "bench" }, topK: 10 });
const start = process.hrtime.bigint();
await runClients(clients, "mem0_search", async (c) => {
  for (let i = c * 7; Date.now() < until; ++i) {
    const r = await memory.search(queries[i % queries.length], { filters: { user_id: "bench" }, topK: 10 });
    hits = (r.results || r).length;
    ++done;
  }
});
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
const suffix = env.MEM0_BENCH_SUFFIX || "";
console.log(`search16.mem0${suffix}_rps=${(done / seconds).toFixed(1)}`);
console.log(`search16.mem0${suffix}_hits=${hits}`);
process.exit(0);
