// Reads a Parquet file with hyparquet and prints its column names, types
// and rows as JSON (64-bit integers as strings).
import { asyncBufferFromFile, parquetMetadataAsync, parquetReadObjects, parquetSchema } from 'hyparquet';

const file = await asyncBufferFromFile(process.argv[2]);
const metadata = await parquetMetadataAsync(file);
const columns = parquetSchema(metadata).children.map((c) => `${c.element.name}:${c.element.type}`);
const rows = await parquetReadObjects({ file, metadata });
process.stdout.write(JSON.stringify({ columns, rows }, (_, v) => (typeof v === 'bigint' ? v.toString() : v)));
