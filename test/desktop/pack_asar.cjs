// Packs a folder into an asar archive with the real packer (test/peers,
// found through NODE_PATH):
//   node pack_asar.cjs <folder> <archive> [basename glob left unpacked]
const asar = require('@electron/asar');
const [src, out, unpack] = process.argv.slice(2);
asar.createPackageWithOptions(src, out, unpack ? { unpack } : {}).catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
