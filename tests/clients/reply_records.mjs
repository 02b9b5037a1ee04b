// A Node client session with @msgpack/msgpack: starts orvane_server as a
// child on loopback (kvs backend, so the audit chain exists), and reads the
// binary `result` of CdcRead, Watch, AuditVerify and PublishConfirmed as a
// second MessagePack document, checking each reply's members in order.
//   node reply_records.mjs <orvane_server>
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { decode, encode } from "@msgpack/msgpack";

const binary = process.argv[2];
const failures = [];

function check(what, got, want) {
  const g = JSON.stringify(got, plain);
  const w = JSON.stringify(want, plain);
  if (g !== w) failures.push(`${what}:\n  got  ${g}\n  want ${w}`);
}

// Byte strings (a Buffer shows itself through toJSON) compare as arrays of
// their values.
function plain(_key, v) {
  if (v instanceof Uint8Array) return { bin: Array.from(v) };
  if (v && v.type === "Buffer" && Array.isArray(v.data)) return { bin: v.data };
  return v;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function startServer(port, dir) {
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    TMPDIR: dir,
    ORVANE_ALLOW_INSECURE: "1",
    ORVANE_PERSIST_BACKEND: "kvs",
    ORVANE_KVS_AUTHORITATIVE: "1",
  };
  const args = ["--tcp-addr", `127.0.0.1:${port}`, "--persist-dir", path.join(dir, "data")];
  const proc = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const ready = new Promise((resolve, reject) => {
    const want = `Listening on TCP: 127.0.0.1:${port}`;
    const onData = (chunk) => {
      out += chunk.toString("utf8");
      if (out.includes(want)) resolve();
    };
    proc.stdout.on("data", onData);
    proc.stderr.on("data", onData);
    proc.on("exit", (code) => reject(new Error(`server exited (${code}) before listening:\n${out}`)));
  });
  return { proc, ready };
}

// One connection; requests are answered in order.
class Conn {
  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.waiting = [];
    socket.on("data", (chunk) => {
      this.buf = Buffer.concat([this.buf, chunk]);
      while (this.buf.length >= 4) {
        const n = this.buf.readUInt32BE(0);
        if (this.buf.length < 4 + n) break;
        const body = this.buf.subarray(4, 4 + n);
        this.buf = this.buf.subarray(4 + n);
        this.waiting.shift().resolve(body);
      }
    });
  }

  static open(port) {
    return new Promise((resolve, reject) => {
      const s = net.connect(port, "127.0.0.1", () => resolve(new Conn(s)));
      s.on("error", reject);
    });
  }

  call(method, params, id) {
    const req = { id, graph: "g", auth_token: "", method };
    if (params !== undefined) req.params = params;
    const body = encode(req);
    const head = Buffer.alloc(4);
    head.writeUInt32BE(body.length);
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.socket.write(Buffer.concat([head, Buffer.from(body)]));
    });
  }

  // The reply's `result`, a bin, read as a document of its own.
  async result(method, params, id) {
    const reply = decode(await this.call(method, params, id));
    if (!(reply.result instanceof Uint8Array)) {
      throw new Error(`${method}: no bin result: ${JSON.stringify(reply, plain)}`);
    }
    return decode(reply.result);
  }
}

const cdcKeys = ["seq", "graph", "kind", "node_id", "target_id", "label", "before", "after", "had_before",
                 "had_after"];

async function session(c) {
  const created = decode(await c.call("CreateGraph", { graph_name: "g", graph_type: "Global" }, 0));
  check("CreateGraph answers", created.error, undefined);
  const props = { label: "Person", w: 2 };
  const added = decode(await c.call("AddNode", { node_id: "n1", properties_msgpack: encode(props) }, 1));
  check("AddNode answers", added.error, undefined);

  const records = await c.result("CdcRead", { graph: "g", from_seq: 0 }, 2);
  check("CdcRead is a list of one record", Array.isArray(records) && records.length, 1);
  if (!records.length) return;
  const rec = records[0];
  check("CdcRecord members in order", Object.keys(rec), cdcKeys);
  check("CdcRecord values", [rec.seq, rec.graph, rec.kind, rec.node_id, rec.target_id, rec.label],
        [0, "g", "AddNode", "n1", "", "Person"]);
  check("before is an empty bin", rec.before, new Uint8Array());
  check("after holds the properties", decode(rec.after), props);
  check("had_before, had_after", [rec.had_before, rec.had_after], [false, true]);

  const watch = await c.result("Watch", { graph: "g", from_seq: 0, timeout_ms: 0 }, 3);
  check("Watch members in order", Object.keys(watch), ["events", "next_seq"]);
  check("Watch events are CdcRecords", watch.events.map((e) => Object.keys(e)), [cdcKeys]);
  check("Watch next_seq", watch.next_seq, 1);
  const beyond = await c.result("Watch", { graph: "g", from_seq: 50, timeout_ms: 0 }, 4);
  check("Watch beyond the head", beyond, { events: [], next_seq: 50 });

  const audit = await c.result("AuditVerify", undefined, 5);
  check("AuditVerify members in order", Object.keys(audit),
        ["graph", "ok", "entries", "first_broken_seq", "detail"]);
  check("AuditVerify intact chain", [audit.ok, audit.first_broken_seq], [true, null]);

  const unknown = { exchange: "ex", routing_key: "k", payload: new Uint8Array([1, 2]) };
  const first = await c.result("PublishConfirmed", unknown, 6);
  check("PublishConfirmed members in order", Object.keys(first), ["delivery_tag", "confirmed"]);
  check("PublishConfirmed to an unknown exchange", first.confirmed, false);
  const second = await c.result("PublishConfirmed", unknown, 7);
  check("the next tag is one higher", second.delivery_tag, first.delivery_tag + 1);
  const declared = decode(await c.call("DeclareExchange", { exchange: "ex", kind: "direct" }, 8));
  check("DeclareExchange answers", declared.error, undefined);
  const third = await c.result("PublishConfirmed", unknown, 9);
  check("PublishConfirmed to a declared exchange", third, { delivery_tag: first.delivery_tag + 2, confirmed: true });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ov-nodeclient-"));
const port = await freePort();
const { proc, ready } = startServer(port, dir);
let status = 1;
try {
  await ready;
  const c = await Conn.open(port);
  await session(c);
  c.socket.end();
  if (failures.length) {
    console.log(failures.join("\n"));
    console.log(`reply_records: ${failures.length} failed`);
  } else {
    console.log("reply_records: all checks passed");
    status = 0;
  }
} catch (e) {
  console.log(`reply_records: ${e.stack ?? e}`);
} finally {
  proc.removeAllListeners("exit");
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  proc.kill("SIGINT");
  await exited;
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(status);
