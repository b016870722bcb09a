// The LangGraph side of the raw-writes figure: N memories put into its
// PostgresStore (each put embeds its text and resolves once the item and its
// vector are stored) by C concurrent callers.
//
// Usage: node langgraph_writes.mjs MODULES_DIR N CLIENTS
// Env:   see langgraph_store.mjs.
// Prints raw_writes.langgraph_s= and raw_writes.langgraph_stored= (rows of
// its vector table).
import { createRequire } from "node:module";
import path from "node:path";

import { namespace, newBenchStore } from "./langgraph_store.mjs";
import { benchMemoryText, timedWrites } from "../support/clients.mjs";

const [modulesDir, totalArg, clientsArg] = process.argv.slice(2);
const total = Number(totalArg);
const clients = Number(clientsArg);
const store = newBenchStore(modulesDir);
await store.setup();
// One put before timing: it opens the pool.
await store.put(["warm-up"], "warm-up", { text: "warm-up memory" });

const seconds = await timedWrites(total, clients, "langgraph_writes",
                                  (i) => store.put(namespace, `memory-${i}`, { text: benchMemoryText(i) }));

const require = createRequire(path.join(modulesDir, "package.json"));
const pg = require("pg");
const client = new pg.Client({ connectionString: process.env.LANGGRAPH_BENCH_PG_URL });
await client.connect();
const counted = await client.query("SELECT count(*) AS n FROM store_vectors WHERE namespace_path = 'bench'");
await client.end();
await store.stop();
console.log(`raw_writes.langgraph_s=${seconds.toFixed(3)}`);
console.log(`raw_writes.langgraph_stored=${counted.rows[0].n}`);
process.exit(0);
