// The DuckDB side of the siftsql benchmark: loads a gencube cube into a fact table with one
// column per level, runs a siftsql script (DuckDB dialect) and writes the result rows.
//
//   PEER_MODULES=FOLDER node siftsql_peer.mjs DIR NAME THREADS SCRIPT OUT TEMP_DIR
//
// DIR/NAME: the cube gencube wrote (hier_NAME_<i> and dat_NAME). SCRIPT: the script siftsql
// wrote for the table "facts" with the level columns d<i>_<l> (l = 0 the leaf, counting up) and
// the measure "v". OUT: the result rows, tab-separated (members, level, measure, expected; an
// aggregated member empty), and OUT.boundary the script's boundary rows when it keeps them
// (siftsql --boundary-rows). PEER_MODULES: the folder into which `npm install @duckdb/node-api`
// was run (a benchmark-only dependency). Prints the load and script times and the row count.
import fs from 'node:fs';
import { connect, cpu, cubeDims, loadWide } from '../kernel/gencube_duckdb.mjs';

const [dir, name, threads, scriptFile, out, tempDir] = process.argv.slice(2);
if (!tempDir) {
  console.error('usage: node siftsql_peer.mjs DIR NAME THREADS SCRIPT OUT TEMP_DIR');
  process.exit(2);
}

const dims = cubeDims(dir, name);
const conn = await connect(threads, tempDir);
const t0 = performance.now();
const c0 = cpu();
await loadWide(conn, dir, name, dims, 'facts');
const loadWall = (performance.now() - t0) / 1000;
const loadCpu = cpu() - c0;

// The script's statements each end a line with ";"; the last one (the final SELECT) is
// replaced by writing the result.
const statements = fs.readFileSync(scriptFile, 'utf8').split(/;\n/).map((s) => s.trim())
  .filter((s) => s.length > 0 && !/^(--[^\n]*\n?)*$/.test(s));
const finalSelect = statements.pop();
const t1 = performance.now();
const c1 = cpu();
for (const s of statements) await conn.run(s);
const scriptWall = (performance.now() - t1) / 1000;
const scriptCpu = cpu() - c1;
const query = finalSelect.replace(/^(--[^\n]*\n)*/, '');
const result = await conn.runAndReadAll(
  `COPY (${query}) TO '${out}' (FORMAT csv, DELIMITER '\t', HEADER false, NULLSTR '')`);
const rows = result.getRows()[0]?.[0] ?? '?';
// With --boundary-rows the script also kept the cells whose level turns on float rounding.
const hasBoundary = (await conn.runAndReadAll(
  "SELECT count(*) FROM information_schema.tables WHERE table_name = 'sift_boundary'"))
  .getRows()[0][0] > 0;
if (hasBoundary) {
  const dimCols = query.slice('SELECT '.length, query.indexOf(', level,'));
  await conn.run(`COPY (SELECT ${dimCols}, x, threshold FROM sift_boundary) TO '${out}.boundary'
      (FORMAT csv, DELIMITER '\t', HEADER false, NULLSTR '')`);
}
console.log(`load ${loadWall.toFixed(2)} s wall ${loadCpu.toFixed(2)} s cpu  ` +
  `script ${scriptWall.toFixed(2)} s wall ${scriptCpu.toFixed(2)} s cpu  ` +
  `statements ${statements.length} rows ${rows}`);
