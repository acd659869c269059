// The DuckDB side of the siftsql benchmark: loads a gencube cube into a fact table with one
// column per level, runs a siftsql script (DuckDB dialect) and writes the result rows.
//
//   PEER_MODULES=FOLDER node siftsql_peer.mjs DIR NAME THREADS SCRIPT OUT TEMP_DIR
//
// DIR/NAME: the cube gencube wrote (hier_NAME_<i> and dat_NAME). SCRIPT: the script siftsql
// wrote for the table "facts" with the level columns d<i>_<l> (l = 0 the leaf, counting up) and
// the measure "v". OUT: the result rows, tab-separated (members, level, measure, expected; an
// aggregated member empty). PEER_MODULES: the folder into which `npm install @duckdb/node-api`
// was run (a benchmark-only dependency). Prints the load and script times and the row count.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const { DuckDBInstance } = createRequire(`${process.env.PEER_MODULES ?? '.'}/package.json`)(
  '@duckdb/node-api');

const [dir, name, threads, scriptFile, out, tempDir] = process.argv.slice(2);
if (!tempDir) {
  console.error('usage: node siftsql_peer.mjs DIR NAME THREADS SCRIPT OUT TEMP_DIR');
  process.exit(2);
}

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
function field(col, i, stride) {
  return `CAST(trim(substr(${col}, ${stride * i + 1}, 6)) AS INTEGER)`;
}
const lines = (file) => `read_csv('${file}', header = false, delim = '\\x01', quote = '',
    columns = {'line': 'VARCHAR'})`;

const t0 = performance.now();
const c0 = cpu();
const allCols = [];
for (let i = 0; i < dims.length; ++i) {
  const cols = [];
  for (let l = 0; l < dims[i].fields; ++l) {
    cols.push(`${field('line', l, 6)} AS d${i}_${l}`);
    allCols.push(`d${i}_${l}`);
  }
  await conn.run(`CREATE TABLE h${i} AS SELECT ${cols.join(', ')} FROM ${lines(dims[i].file)}`);
}
const dataCols = dims.map((_, i) => `${field('line', i, 7)} AS m${i}`);
const valueAt = 7 * dims.length + 1;
await conn.run(`CREATE TABLE cells AS SELECT ${dataCols.join(', ')},
    CAST(trim(substr(line, ${valueAt}, 15)) AS DOUBLE) AS v FROM ${lines(`${dir}/dat_${name}`)}`);
const joins = dims.map((_, i) => `JOIN h${i} ON h${i}.d${i}_0 = c.m${i}`).join(' ');
await conn.run(`CREATE TABLE facts AS SELECT ${allCols.join(', ')}, v FROM cells c ${joins}`);
await conn.run('DROP TABLE cells');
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
console.log(`load ${loadWall.toFixed(2)} s wall ${loadCpu.toFixed(2)} s cpu  ` +
  `script ${scriptWall.toFixed(2)} s wall ${scriptCpu.toFixed(2)} s cpu  ` +
  `statements ${statements.length} rows ${rows}`);
