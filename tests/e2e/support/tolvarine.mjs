// The real tolvarine-server under test: started on 127.0.0.1 port 0 with a
// database in a temporary folder of its own, ready once it printed its
// listening line, whose URL the clients then use. Every start is bounded in
// time, and every server started here is killed by stop().
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { builtProgram } from './build.mjs';

const program = 'server/tolvarine-server';
// Generous: a loaded CI machine may be slow to start a process.
const startBound = 60_000;

const listeningLine = /^listening on (http:\/\/(\S+)\/mcp)$/;

// A temporary folder, removed with remove().
export function scratchDir() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tolvarine-e2e-'));
  return {
    dir,
    file: (name) => path.join(dir, name),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

// Runs the server with exactly `args` until it prints its first line on
// standard output or exits. Yields { line } for a server that is now
// listening (stop it with stop()), or { exit: { code, stdout, stderr } }.
export async function launch(args) {
  const child = spawn(builtProgram(program), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => (stderr += text));
  let stdout = '';
  const lines = createInterface({ input: child.stdout });
  const exited = new Promise((resolve) => child.once('close', (code) => resolve(code)));

  const outcome = await new Promise((resolve, reject) => {
    const bound = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`tolvarine-server neither listened nor exited within ${startBound} ms: ${stderr}`));
    }, startBound);
    child.once('error', (error) => {
      clearTimeout(bound);
      reject(error);
    });
    lines.once('line', (line) => {
      clearTimeout(bound);
      resolve({ line });
    });
    exited.then((code) => {
      clearTimeout(bound);
      resolve({ exit: { code, stdout, stderr } });
    });
    child.stdout.on('data', (chunk) => (stdout += chunk));
  });
  if (outcome.exit) {
    outcome.exit.stdout = stdout;
    outcome.exit.stderr = stderr;
    return outcome;
  }
  return {
    line: outcome.line,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGKILL');
      await exited;
    },
  };
}

// Starts the server on 127.0.0.1:0 (or `listen`) with the database
// `tolvarine.db` in `scratch` (a new scratch folder when none is given) and
// `args` after those; fails unless it listens.
export async function startTolvarine({ scratch, listen = '127.0.0.1:0', args = [] } = {}) {
  const owned = !scratch;
  const folder = scratch ?? scratchDir();
  const db = folder.file('tolvarine.db');
  const launched = await launch(['--listen', listen, '--db', db, ...args]);
  if (launched.exit) {
    if (owned) folder.remove();
    throw new Error(`tolvarine-server exited with ${launched.exit.code}: ${launched.exit.stderr}`);
  }
  const match = listeningLine.exec(launched.line);
  if (!match) {
    await launched.stop();
    if (owned) folder.remove();
    throw new Error(`unexpected first line: ${launched.line}`);
  }
  return {
    url: match[1],
    address: match[2],
    db,
    scratch: folder,
    stderr: launched.stderr,
    async stop() {
      await launched.stop();
      if (owned) folder.remove();
    },
  };
}
