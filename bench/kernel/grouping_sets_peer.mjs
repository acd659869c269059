// The peer run of the scale benchmark: DuckDB computes every group-by that siftcore computes on
// a gencube cube (one level per dimension, "All" included) as GROUPING SETS and writes the
// result as text.
//
//   PEER_MODULES=FOLDER node grouping_sets_peer.mjs DIR NAME THREADS OUT TEMP_DIR
//
// DIR/NAME: the cube gencube wrote (hier_NAME_<i> and dat_NAME). OUT: the result file
// (/dev/null for none). TEMP_DIR: where DuckDB may spill. PEER_MODULES: the folder into which
// `npm install @duckdb/node-api` was run (a benchmark-only dependency). Prints one line: load
// and query wall and CPU seconds, the number of grouping sets and result rows.
import { connect, cpu, cubeDims, loadWide } from './gencube_duckdb.mjs';

const [dir, name, threads, out, tempDir] = process.argv.slice(2);
if (!tempDir) {
  console.error('usage: node grouping_sets_peer.mjs DIR NAME THREADS OUT TEMP_DIR');
  process.exit(2);
}

const dims = cubeDims(dir, name);
const conn = await connect(threads, tempDir);
const t0 = performance.now();
const c0 = cpu();
const allCols = await loadWide(conn, dir, name, dims, 'wide');
const levelCols = dims.map((d) => d.fields);
const loadWall = (performance.now() - t0) / 1000;
const loadCpu = cpu() - c0;

// Every combination of one level per dimension, "All" (no column) included.
let sets = [[]];
for (let i = 0; i < dims.length; ++i) {
  const next = [];
  for (const s of sets) {
    next.push(s);
    for (let l = 0; l < levelCols[i]; ++l) next.push([...s, `d${i}_${l}`]);
  }
  sets = next;
}
const groupingSets = sets.map((s) => `(${s.join(', ')})`).join(', ');
const query = `SELECT ${allCols.join(', ')}, sum(v) AS total FROM wide
    GROUP BY GROUPING SETS (${groupingSets})`;

const t1 = performance.now();
const c1 = cpu();
const result = await conn.runAndReadAll(
  `COPY (${query}) TO '${out}' (FORMAT csv, DELIMITER '\t', HEADER false, RETURN_STATS false)`);
const queryWall = (performance.now() - t1) / 1000;
const queryCpu = cpu() - c1;
const rows = result.getRows()[0]?.[0] ?? '?';
console.log(`load ${loadWall.toFixed(2)} s wall ${loadCpu.toFixed(2)} s cpu  ` +
  `query ${queryWall.toFixed(2)} s wall ${queryCpu.toFixed(2)} s cpu  ` +
  `sets ${sets.length} rows ${rows}`);
