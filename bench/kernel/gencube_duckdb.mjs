// A gencube cube loaded into DuckDB, shared by the benchmarks' DuckDB peers: the hierarchy and
// data files read as fixed-column text into one wide table of level columns and the measure.
import fs from 'node:fs';
import { createRequire } from 'node:module';

// Hierarchy records: one line per leaf, six-column fields from the leaf up to the highest level.
function hierarchyLevels(file) {
  const first = fs.readFileSync(file, 'latin1').split('\n', 1)[0].replace(/\r$/, '');
  return Math.round(first.length / 6);
}

// The dimensions of the cube DIR/NAME: each one's hierarchy file and number of fields.
export function cubeDims(dir, name) {
  const dims = [];
  for (let i = 0; fs.existsSync(`${dir}/hier_${name}_${i}`); ++i) {
    dims.push({ file: `${dir}/hier_${name}_${i}`, fields: hierarchyLevels(`${dir}/hier_${name}_${i}`) });
  }
  return dims;
}

// A connection to an in-memory DuckDB from the package installed in PEER_MODULES; its memory
// limit is PEER_MEMORY when set (e.g. "4GB"; beyond it DuckDB spills to tempDir), else
// DuckDB's default (80 % of the machine's memory).
export async function connect(threads, tempDir) {
  const { DuckDBInstance } = createRequire(`${process.env.PEER_MODULES ?? '.'}/package.json`)(
    '@duckdb/node-api');
  const options = {
    threads: String(threads),
    temp_directory: tempDir,
    preserve_insertion_order: 'false',
  };
  if (process.env.PEER_MEMORY) options.memory_limit = process.env.PEER_MEMORY;
  const instance = await DuckDBInstance.create(':memory:', options);
  return instance.connect();
}

export function cpu() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
}

// Field i of a record of six-column fields `stride` columns apart.
function field(col, i, stride) {
  return `CAST(trim(substr(${col}, ${stride * i + 1}, 6)) AS INTEGER)`;
}

// Creates `table` with the level columns d<i>_<l> (dimension i's ancestor l levels above the
// leaf, up to the last field) and the measure v; returns the level columns' names. The kernel
// counts every field as a level beside "All" (a single top member too, in the cubes that have
// one), so its group-bys are every combination of one of these columns or none per dimension.
export async function loadWide(conn, dir, name, dims, table) {
  const lines = (file) => `read_csv('${file}', header = false, delim = '\\x01', quote = '',
      columns = {'line': 'VARCHAR'})`;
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
  await conn.run(`CREATE TABLE ${table} AS SELECT ${allCols.join(', ')}, v FROM cells c ${joins}`);
  await conn.run('DROP TABLE cells');
  return allCols;
}
