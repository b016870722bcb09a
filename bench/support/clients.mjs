// Concurrent callers for the peers' bench drivers, so that every peer is
// driven the same way.

// Runs work(c) for c = 0 .. clients-1 at once; on the first failure prints
// "<name>: <message>" and ends the process with status 1 once all are over.
export async function runClients(clients, name, work) {
  let failure = null;
  await Promise.all(Array.from({ length: clients }, async (_, c) => {
    try {
      await work(c);
    } catch (e) {
      failure = failure || e;
    }
  }));
  if (failure) {
    console.error(`${name}: ${failure.message || failure}`);
    process.exit(1);
  }
}

// The text of the i-th benchmark memory, the same for every peer and for us.
export const benchMemoryText = (i) =>
  `benchmark memory ${i}: the user prefers tea over coffee in the morning and works on project ${i % 97}`;

// Writes memories 0 .. total-1 by write(i) from clients callers taking the
// next index in turn, and answers the seconds it took. After more than five
// failed writes the callers stop; any failure prints "<name>: ..." with the
// first five and ends the process with status 1.
export async function timedWrites(total, clients, name, write) {
  let next = 0;
  const failures = [];
  async function caller() {
    for (;;) {
      const i = next++;
      if (i >= total) return;
      try {
        await write(i);
      } catch (e) {
        failures.push(`memory ${i}: ${e && e.message ? e.message : e}`);
        if (failures.length > 5) return;
      }
    }
  }
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: clients }, caller));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (failures.length > 0) {
    console.error(`${name}: ${failures.slice(0, 5).join("; ")}`);
    process.exit(1);
  }
  return seconds;
}
