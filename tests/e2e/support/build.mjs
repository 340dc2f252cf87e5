// Where the binaries under test are: the build directory that `make e2e`
// names in TOLVARINE_BUILD, or the default `build/` at the repository root.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..', '..');

export const buildDir = process.env.TOLVARINE_BUILD
  ? path.resolve(process.env.TOLVARINE_BUILD)
  : path.join(root, 'build');

// The path of a built program, relative to the build directory.
export function builtProgram(relative) {
  const program = path.join(buildDir, relative);
  if (!existsSync(program)) {
    throw new Error(`${program} is missing: build first (make build)`);
  }
  return program;
}

// Runs a built program to completion and parses its standard output as JSON.
export function runJson(relative, args = []) {
  const text = execFileSync(builtProgram(relative), args, {
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  });
  return JSON.parse(text);
}
