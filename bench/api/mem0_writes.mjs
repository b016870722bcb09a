// The peer side of the raw-writes figure: N memories added through the
// mem0ai package's open-source Memory class without inference, by C
// concurrent callers, stored in its pgvector store on the same PostgreSQL
// and embedded by the same fake endpoint as our service.
//
// Usage: node mem0_writes.mjs MODULES_DIR N CLIENTS
// Env:   MEM0_BENCH_PG_{HOST,PORT,USER,PASSWORD,DB}, MEM0_BENCH_EMBED_URL
//        (an OpenAI-style base URL ending in /v1), MEM0_BENCH_HISTORY (a
//        SQLite file for its history store; MEM0_BENCH_NO_HISTORY=1 turns
//        the history off), MEM0_BENCH_COLLECTION (its table).
// Prints raw_writes.mem0_s= (all add calls resolved; each resolves once its
// memory is stored) and raw_writes.mem0_stored= (rows in its collection);
// mem0_nohistory_ in place of mem0_ with the history off.

import { createRequire } from "node:module";
import path from "node:path";

import { benchPgConfig, newBenchMemory } from "./mem0_memory.mjs";
import { benchMemoryText, timedWrites } from "../support/clients.mjs";

const [modulesDir, totalArg, clientsArg] = process.argv.slice(2);
const total = Number(totalArg);
const clients = Number(clientsArg);
const require = createRequire(path.join(modulesDir, "package.json"));
const { Memory } = require("mem0ai/oss");
const pg = require("pg");

const env = process.env;
const collection = env.MEM0_BENCH_COLLECTION || "bench_memories";
// As shipped the history of every change is kept in SQLite; MEM0_BENCH_NO_HISTORY=1 turns it off.
const memory = newBenchMemory(Memory, {
  collection,
  history: env.MEM0_BENCH_NO_HISTORY === "1" ? null : env.MEM0_BENCH_HISTORY,
});

// One add before timing: it creates the collection and the history table.
await memory.add("warm-up memory", { userId: "warm-up", infer: false });

const seconds = await timedWrites(total, clients, "mem0_writes",
                                  (i) => memory.add(benchMemoryText(i), { userId: "bench", infer: false }));

const pgConfig = benchPgConfig();
const client = new pg.Client({ ...pgConfig, database: pgConfig.dbname });
await client.connect();
const counted = await client.query(`SELECT count(*) AS n FROM ${collection} WHERE payload->>'user_id' = 'bench'`);
await client.end();
const key = env.MEM0_BENCH_NO_HISTORY === "1" ? "mem0_nohistory" : "mem0";
console.log(`raw_writes.${key}_s=${seconds.toFixed(3)}`);
console.log(`raw_writes.${key}_stored=${counted.rows[0].n}`);
process.exit(0);
