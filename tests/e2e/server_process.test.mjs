// The tolvarine-server process: its listening line, its failures on standard
// error with exit status 1 and nothing on standard output, and a restart on
// the same database.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { after, describe, test } from 'node:test';

import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as LegacyTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { launch, scratchDir, startTolvarine } from './support/tolvarine.mjs';

const usage =
  'usage: tolvarine-server --listen 127.0.0.1:PORT --db PATH [--request-log FILE] ' +
  '[--description-stream NAME --description-subscription LABEL] ' +
  '[--delivery description|tools|description,tools] [--batch-bytes N] [--bearer-token-file FILE]';

// Runs the server with `args`, which must make it fail.
async function failure(args) {
  const outcome = await launch(args);
  assert.ok(outcome.exit, `the server listened: ${outcome.line}`);
  return outcome.exit;
}

describe('tolvarine-server as a process', () => {
  const scratch = scratchDir();
  after(() => scratch.remove());

  for (const [listen, shown] of [
    ['127.0.0.1:0', /^127\.0\.0\.1:(\d+)$/],
    ['[::1]:0', /^\[::1\]:(\d+)$/],
    ['127.1.2.3:0', /^127\.1\.2\.3:(\d+)$/],
  ]) {
    test(`prints its address and serves it when listening on ${listen}`, async () => {
      const server = await startTolvarine({ listen });
      try {
        const match = shown.exec(server.address);
        assert.ok(match, server.address);
        assert.notEqual(Number(match[1]), 0);
        // The printed URL works: the Host check takes the bound address.
        const client = new LegacyClient({ name: 'e2e-process', version: '1.0.0' });
        await client.connect(new LegacyTransport(new URL(server.url)));
        assert.equal(client.getServerVersion().name, 'tolvarine');
        await client.close();
      } finally {
        await server.stop();
      }
    });
  }

  test('reports command-line errors with the usage and opens nothing', async () => {
    const db = scratch.file('never.db');
    const exit = await failure(['--db', db]);
    assert.equal(exit.code, 1);
    assert.equal(exit.stdout, '');
    assert.equal(exit.stderr, `tolvarine-server: --listen is required\n${usage}\n`);
    assert.equal(existsSync(db), false);
  });

  test('refuses a non-loopback address before reading the token file', async () => {
    const db = scratch.file('never.db');
    const exit = await failure([
      '--listen', '0.0.0.0:0', '--db', db, '--bearer-token-file', scratch.file('no-tokens'),
    ]);
    assert.equal(exit.code, 1);
    assert.equal(exit.stdout, '');
    assert.equal(
      exit.stderr,
      'tolvarine-server: refusing to listen on 0.0.0.0:0: this server only listens on the loopback interface (127.0.0.1)\n',
    );
    assert.equal(existsSync(db), false);
  });

  test('reads the token file before it creates the database', async () => {
    const db = scratch.file('never.db');
    const tokens = scratch.file('no-tokens');
    const exit = await failure(['--listen', '127.0.0.1:0', '--db', db, '--bearer-token-file', tokens]);
    assert.equal(exit.code, 1);
    assert.equal(exit.stdout, '');
    assert.equal(exit.stderr, `tolvarine-server: cannot read bearer token file ${tokens}: No such file or directory\n`);
    assert.equal(existsSync(db), false);
  });

  test('reports a port in use after everything else, without a listening line', async () => {
    const taken = createServer();
    await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
    const { port } = taken.address();
    try {
      const db = scratch.file('in-use.db');
      const log = scratch.file('in-use.log');
      const exit = await failure(['--listen', `127.0.0.1:${port}`, '--db', db, '--request-log', log]);
      assert.equal(exit.code, 1);
      assert.equal(exit.stdout, '');
      assert.equal(exit.stderr, `tolvarine-server: cannot listen on 127.0.0.1:${port}: Address already in use\n`);
      assert.ok(existsSync(db));
      assert.ok(existsSync(log));
    } finally {
      await new Promise((resolve) => taken.close(resolve));
    }
  });

  test('starts again on the same database', async () => {
    const shared = scratchDir();
    try {
      const args = ['--description-stream', 'agents', '--description-subscription', 'desk'];
      const first = await startTolvarine({ scratch: shared, args });
      await first.stop();
      const second = await startTolvarine({ scratch: shared, args });
      try {
        assert.equal(second.stderr(), '');
      } finally {
        await second.stop();
      }
    } finally {
      shared.remove();
    }
  });
});
