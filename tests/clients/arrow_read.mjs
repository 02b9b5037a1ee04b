// Reads an Arrow IPC file with apache-arrow's tableFromIPC and prints its
// fields and rows as JSON (64-bit integers as strings, byte and number
// arrays as arrays).
import { readFileSync } from 'node:fs';
import { tableFromIPC } from 'apache-arrow';

const table = tableFromIPC(readFileSync(process.argv[2]));
const plain = (v) => {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (v instanceof Uint8Array) return Array.from(v);
  if (ArrayBuffer.isView(v)) return Array.from(v, plain);
  if (typeof v === 'object' && typeof v.toArray === 'function') return Array.from(v.toArray(), plain);
  if (typeof v === 'object' && Symbol.iterator in v) return Array.from(v, plain);
  return v;
};
const fields = table.schema.fields.map((f) => `${f.name}:${f.type}:${f.nullable}`);
const rows = [];
for (let i = 0; i < table.numRows; ++i) {
  rows.push(table.schema.fields.map((f) => plain(table.getChild(f.name).get(i))));
}
process.stdout.write(JSON.stringify({ fields, rows }));
