// The conformance runner asks for fs.globSync, which Node 20 lacks: route its
// imports of "fs" through a shim that adds it.
import { register } from 'node:module';

register('./hooks.mjs', import.meta.url);
