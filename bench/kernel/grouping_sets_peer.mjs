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
import fs from 'node:fs';
import { createRequire } from 'node:module';

const { DuckDBInstance } = createRequire(`${process.env.PEER_MODULES ?? '.'}/package.json`)(
  '@duckdb/node-api');

const [dir, name, threads, out, tempDir] = process.argv.slice(2);
if (!tempDir) {
  console.error('usage: node grouping_sets_peer.mjs DIR NAME THREADS OUT TEMP_DIR');
  process.exit(2);
}

// Hierarchy records: one line per leaf, six-column fields from the leaf up to the highest level.
function hierarchyLevels(file) {
  const first = fs.readFileSync(file, 'latin1').split('\n', 1)[0].replace(/\r$/, '');
  return Math.round(first.length / 6);
}

const dims = [];
for (let i = 0; fs.existsSync(`${dir}/hier_${name}_${i}`); ++i) {
  dims.push({ file: `${dir}/hier_${name}_${i}`, fields: hierarchyLevels(`${dir}/hier_${name}_${i}`) });
}

const instance = await DuckDBInstance.create(':memory:', {
  threads: String(threads),
  temp_directory: tempDir,
  preserve_insertion_order: 'false',
});
const conn = await instance.connect();

function cpu() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
}
// Field i of a record of six-column fields `stride` columns apart.
function field(col, i, stride) {
  return `CAST(trim(substr(${col}, ${stride * i + 1}, 6)) AS INTEGER)`;
}

const t0 = performance.now();
const c0 = cpu();
const lines = (file) => `read_csv('${file}', header = false, delim = '\\x01', quote = '',
    columns = {'line': 'VARCHAR'})`;
// Level columns: d<i>_<l> is dimension i's ancestor l levels above the leaf, up to the last
// field. The kernel counts every field as a level beside "All" (a single top member too, in the
// cubes that have one), so the same group-bys are every combination of one of these columns or
// none per dimension.
const levelCols = [];
for (let i = 0; i < dims.length; ++i) {
  const cols = [];
  for (let l = 0; l < dims[i].fields; ++l) cols.push(`${field('line', l, 6)} AS d${i}_${l}`);
  await conn.run(`CREATE TABLE h${i} AS SELECT ${cols.join(', ')} FROM ${lines(dims[i].file)}`);
  levelCols.push(dims[i].fields);
}
const dataCols = dims.map((_, i) => `${field('line', i, 7)} AS m${i}`);
const valueAt = 7 * dims.length + 1;
await conn.run(`CREATE TABLE cells AS SELECT ${dataCols.join(', ')},
    CAST(trim(substr(line, ${valueAt}, 15)) AS DOUBLE) AS v FROM ${lines(`${dir}/dat_${name}`)}`);
const joins = dims.map((_, i) => `JOIN h${i} ON h${i}.d${i}_0 = c.m${i}`).join(' ');
const allCols = [];
dims.forEach((_, i) => {
  for (let l = 0; l < levelCols[i]; ++l) allCols.push(`d${i}_${l}`);
});
await conn.run(`CREATE TABLE wide AS SELECT ${allCols.join(', ')}, v FROM cells c ${joins}`);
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
