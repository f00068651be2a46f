// sharp, the bench's peer for WebP and AVIF: encodes a PNG's pixels at a
// quality with sharp's default effort (4) and prints the bytes and the
// time of the encoding alone (wall and processor time) (the pixels are decoded first, and one
// encoding runs before the timed one so that the libraries are loaded).
//   node sharp_encode.js IN.png OUT webp|avif QUALITY THREADS
// NODE_PATH must lead to an npm install of sharp (bench/webp_avif.py sets it).
const sharp = require('sharp');
const fs = require('fs');

async function main() {
  const [input, output, format, quality, threads] = process.argv.slice(2);
  sharp.concurrency(Number(threads));
  const { data, info } = await sharp(input).raw().toBuffer({ resolveWithObject: true });
  const raw = { raw: { width: info.width, height: info.height, channels: info.channels } };
  const run = () => sharp(data, raw)[format]({ quality: Number(quality), effort: 4 }).toBuffer();
  await run();
  const t0 = process.hrtime.bigint();
  const c0 = process.cpuUsage();
  const out = await run();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const c1 = process.cpuUsage(c0);
  const cpu_ms = (c1.user + c1.system) / 1000;
  fs.writeFileSync(output, out);
  console.log(JSON.stringify({ bytes: out.length, ms, cpu_ms }));
}
main().catch((e) => { console.error(e); process.exit(1); });
