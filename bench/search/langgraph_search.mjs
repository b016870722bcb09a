// The LangGraph side of the hybrid search figure: its PostgresStore's search
// by C concurrent callers for S seconds over items already stored, embedding
// the query through the same fake endpoint as our service.
//
// Usage: node langgraph_search.mjs MODULES_DIR load CONTENTS_FILE CLIENTS
//          puts every line of CONTENTS_FILE (key "memory-<line>")
//        node langgraph_search.mjs MODULES_DIR search QUERIES_FILE SECONDS CLIENTS MODE
//          MODE is its search mode: auto (what a search with a query does by
//          default: vector with an index) or hybrid (vector and text);
//          prints search16.langgraph_<mode>_rps= and _hits= (last call)
// Env:   see ../api/langgraph_store.mjs.
import fs from "node:fs";

import { namespace, newBenchStore } from "../api/langgraph_store.mjs";
import { runClients } from "../support/clients.mjs";

const [modulesDir, mode, file, arg, clientsArg, searchMode] = process.argv.slice(2);
const clients = Number(mode === "load" ? arg : clientsArg);
const store = newBenchStore(modulesDir);
await store.setup();

const lines = (f) => fs.readFileSync(f, "utf8").split("\n").filter((l) => l.length > 0);


if (mode === "load") {
  const contents = lines(file);
  let next = 0;
  await runClients(clients, "langgraph_search", async () => {
    for (let i = next++; i < contents.length; i = next++) {
      await store.put(namespace, `memory-${i}`, { text: contents[i] });
    }
  });
  await store.stop();
  process.exit(0);
}

const queries = lines(file);
const until = Date.now() + Number(arg) * 1000;
let done = 0;
let hits = 0;
const ask = (q) => store.search(namespace, { query: q, limit: 10, mode: searchMode });
// One search before timing: it opens what it opens lazily.
await ask(queries[0]);
const start = process.hrtime.bigint();
await runClients(clients, "langgraph_search", async (c) => {
  for (let i = c * 7; Date.now() < until; ++i) {
    const r = await ask(queries[i % queries.length]);
    hits = r.length;
    ++done;
  }
});
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
await store.stop();
console.log(`search16.langgraph_${searchMode}_rps=${(done / seconds).toFixed(1)}`);
console.log(`search16.langgraph_${searchMode}_hits=${hits}`);
process.exit(0);
