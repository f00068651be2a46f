// sharp's JPEG encoder for bench/jpeg_rdo.py, one thread:
//   node sharp_jpeg.js IN.png OUT.jpg QUALITY
// prints the bytes written and the seconds of the encoding alone (the PNG
// decoded to raw pixels first, outside the timing).
const sharp = require('sharp');
const fs = require('fs');
sharp.concurrency(1);
(async () => {
  const [input, output, q] = process.argv.slice(2);
  const { data, info } = await sharp(input).removeAlpha().raw().toBuffer({ resolveWithObject: true });
  const raw = { raw: { width: info.width, height: info.height, channels: info.channels } };
  const t0 = process.hrtime.bigint();
  const jpg = await sharp(data, raw).jpeg({ quality: parseInt(q, 10), mozjpeg: true }).toBuffer();
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  fs.writeFileSync(output, jpg);
  console.log(`${jpg.length} ${s.toFixed(4)}`);
})();
