// The page's own modules, loaded into the tests' Node.js (as data: URLs,
// since assets/ is no Node package), for the rules the tests compare with.
import fs from 'node:fs';

import { STATIC_DIR } from './backend.mjs';

export async function pageModule(name) {
    const text = fs.readFileSync(`${STATIC_DIR}/js/${name}`, 'utf8');
    return import(`data:text/javascript;base64,${Buffer.from(text).toString('base64')}`);
}
