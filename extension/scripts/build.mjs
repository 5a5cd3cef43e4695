// Packs src/ into quorlink-extension.zip under the single top folder "quorlink-extension/".
// The archive is written by this small writer on Node's own zlib rather than by a zip package:
// every byte is then fixed by the sources alone (sorted entries, one fixed timestamp, fixed
// modes, no extra fields), so two builds of the same sources give identical archives.
//
// Usage: node scripts/build.mjs [--out FILE]   (default: dist/quorlink-extension.zip)

import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import zlib from 'node:zlib'

const here = path.dirname(fileURLToPath(import.meta.url))
const root = path.resolve(here, '..')
const sourceDir = path.join(root, 'src')
const TOP = 'quorlink-extension/'
// 1980-01-01 00:00:00, the earliest time the format can hold.
const DOS_TIME = 0
const DOS_DATE = (0 << 9) | (1 << 5) | 1
const UTF8_FLAG = 0x0800
const FILE_MODE = 0o100644
const DIR_MODE = 0o040755

function listFiles(dir, prefix = '') {
  const names = fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
  const out = []
  for (const item of names) {
    const rel = prefix + item.name
    if (item.isDirectory()) out.push({ name: `${rel}/`, dir: true }, ...listFiles(path.join(dir, item.name), `${rel}/`))
    else if (item.isFile()) out.push({ name: rel, dir: false, bytes: fs.readFileSync(path.join(dir, item.name)) })
  }
  return out
}

export function buildArchive(files) {
  const locals = []
  const centrals = []
  let offset = 0
  for (const file of files) {
    const name = Buffer.from(TOP + file.name, 'utf8')
    const raw = file.dir ? Buffer.alloc(0) : file.bytes
    const deflated = file.dir ? raw : zlib.deflateRawSync(raw, { level: 9 })
    const stored = file.dir || deflated.length >= raw.length
    const data = stored ? raw : deflated
    const crc = zlib.crc32(raw) >>> 0
    const method = stored ? 0 : 8
    const local = Buffer.alloc(30)
    local.writeUInt32LE(0x04034b50, 0)
    local.writeUInt16LE(20, 4)
    local.writeUInt16LE(UTF8_FLAG, 6)
    local.writeUInt16LE(method, 8)
    local.writeUInt16LE(DOS_TIME, 10)
    local.writeUInt16LE(DOS_DATE, 12)
    local.writeUInt32LE(crc, 14)
    local.writeUInt32LE(data.length, 18)
    local.writeUInt32LE(raw.length, 22)
    local.writeUInt16LE(name.length, 26)
    local.writeUInt16LE(0, 28)
    locals.push(local, name, data)
    const central = Buffer.alloc(46)
    central.writeUInt32LE(0x02014b50, 0)
    central.writeUInt16LE((3 << 8) | 20, 4) // made by Unix, so the modes below count
    central.writeUInt16LE(20, 6)
    central.writeUInt16LE(UTF8_FLAG, 8)
    central.writeUInt16LE(method, 10)
    central.writeUInt16LE(DOS_TIME, 12)
    central.writeUInt16LE(DOS_DATE, 14)
    central.writeUInt32LE(crc, 16)
    central.writeUInt32LE(data.length, 20)
    central.writeUInt32LE(raw.length, 24)
    central.writeUInt16LE(name.length, 28)
    central.writeUInt32LE((((file.dir ? DIR_MODE : FILE_MODE) << 16) | (file.dir ? 0x10 : 0)) >>> 0, 38)
    central.writeUInt32LE(offset, 42)
    centrals.push(central, name)
    offset += local.length + name.length + data.length
  }
  const centralBytes = Buffer.concat(centrals)
  const end = Buffer.alloc(22)
  end.writeUInt32LE(0x06054b50, 0)
  end.writeUInt16LE(files.length, 8)
  end.writeUInt16LE(files.length, 10)
  end.writeUInt32LE(centralBytes.length, 12)
  end.writeUInt32LE(offset, 16)
  return Buffer.concat([...locals, centralBytes, end])
}

export function buildExtensionArchive() {
  // The top folder's own entry first, so that tools that list folders show it.
  return buildArchive([{ name: '', dir: true }, ...listFiles(sourceDir)])
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const at = process.argv.indexOf('--out')
  const out = at >= 0 && process.argv[at + 1] ? path.resolve(process.argv[at + 1]) : path.join(root, 'dist', 'quorlink-extension.zip')
  fs.mkdirSync(path.dirname(out), { recursive: true })
  // Written aside and renamed, so a reader never sees half an archive.
  const temp = `${out}.${process.pid}.tmp`
  fs.writeFileSync(temp, buildExtensionArchive())
  fs.renameSync(temp, out)
}
