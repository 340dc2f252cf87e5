// The tools on the real server, with both official clients: streams and
// subscriptions, publishing and receiving with redelivery and
// acknowledgement, idempotent replays and conflicts, a waiting receive that
// another client's publish wakes, and a waiting receive released by
// notifications/cancelled and by its connection closing.
//
// Successful calls go through callTool, which checks the structured content
// against the tool's output schema; tool errors are read with a plain
// request, since the 2025 client checks error records against the output
// schema too and throws.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as LegacyTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

import { startTolvarine } from './support/tolvarine.mjs';

// A bound for waiting on the server's state, so that a fault fails the test
// instead of hanging the suite.
const waitBound = 30_000;

async function connectLegacy(url) {
  const client = new LegacyClient({ name: 'e2e-tools', version: '1.0.0' });
  const transport = new LegacyTransport(new URL(url));
  await client.connect(transport);
  await client.listTools();
  return client;
}

async function connectModern(url) {
  const client = new Client({ name: 'e2e-tools-modern', version: '2.0.0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  await client.listTools();
  return client;
}

// The structured content of a call that must succeed. The 2025 client takes
// a result schema before the options, the 2026 one the options alone.
async function call(client, name, args, options) {
  const params = { name, arguments: args };
  const result =
    client instanceof Client ? await client.callTool(params, options) : await client.callTool(params, undefined, options);
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content[0].text, JSON.stringify(result.structuredContent));
  return result.structuredContent;
}

// The error record of a call that must fail as a tool error (2025 client).
async function toolError(client, name, args) {
  const result = await client.request(
    { method: 'tools/call', params: { name, arguments: args } },
    CallToolResultSchema,
  );
  assert.equal(result.isError, true, JSON.stringify(result));
  return result.structuredContent;
}

const receiveArgs = (handle, extra = {}) => ({ handle, max_events: 10, max_bytes: 16384, wait: false, ...extra });

// Whether the subscription's listing shows a receive waiting on it.
async function waiting(client, stream, label) {
  const listed = await call(client, 'subscription', { action: 'list', stream });
  const entry = listed.subscriptions.find((s) => s.label === label);
  assert.ok(entry, `${label} is listed`);
  return entry.waiting;
}

// Asks until the listing shows `expected`, within the bound.
async function untilWaiting(client, stream, label, expected) {
  const deadline = Date.now() + waitBound;
  while ((await waiting(client, stream, label)) !== expected) {
    if (Date.now() > deadline) assert.fail(`${label} never showed waiting ${expected}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

describe('the tools with the 2025 client', () => {
  let server;
  let alice;
  let bob;
  before(async () => {
    server = await startTolvarine();
    alice = await connectLegacy(server.url);
    bob = await connectLegacy(server.url);
  });
  after(async () => {
    await alice?.close();
    await bob?.close();
    await server?.stop();
  });

  test('creates and lists streams and subscriptions', async () => {
    assert.deepEqual(await call(alice, 'stream', { action: 'create', name: 'work' }), {
      status: 'created',
      stream: 'work',
    });
    const streams = await call(alice, 'stream', { action: 'list' });
    assert.deepEqual(streams.streams, ['agents', 'work']);
    assert.equal(streams.next_after, null);
    assert.equal((await toolError(alice, 'stream', { action: 'create', name: 'work' })).code, 'stream_exists');

    const created = await call(alice, 'subscription', { action: 'create', stream: 'work', label: 'bob' });
    assert.equal(created.status, 'created');
    assert.match(created.handle, /^sub_[0-9a-f]{32}$/);
    const numbered = await call(alice, 'subscription', { action: 'create', stream: 'work' });
    assert.equal(numbered.label, 'agent-1');
    const listed = await call(alice, 'subscription', { action: 'list', stream: 'work' });
    assert.deepEqual(
      listed.subscriptions.map((s) => [s.label, s.waiting]),
      [
        ['agent-1', false],
        ['bob', false],
      ],
    );
    const recovered = await call(bob, 'subscription', { action: 'recover', stream: 'work', label: 'bob' });
    assert.equal(recovered.handle, created.handle);
    assert.equal((await toolError(alice, 'subscription', { action: 'list', stream: 'none' })).code, 'stream_not_found');
  });

  test('publishes, redelivers until acknowledged, and replays idempotently', async () => {
    const { handle } = await call(bob, 'subscription', { action: 'create', stream: 'work', label: 'main-road' });
    const first = await call(alice, 'publish', { stream: 'work', idempotency_key: 'm1', payload: { n: 1 } });
    assert.equal(first.status, 'published');
    await call(alice, 'publish', { stream: 'work', idempotency_key: 'm2', payload: { n: 2 }, to: 'main-road' });

    const delivered = await call(bob, 'receive', receiveArgs(handle));
    assert.equal(delivered.status, 'events');
    assert.equal(delivered.delivery_attempt, 1);
    assert.equal(delivered.wait.ended_by, 'backlog');
    assert.deepEqual(
      delivered.events.map((e) => e.payload),
      [{ n: 1 }, { n: 2 }],
    );
    const again = await call(bob, 'receive', receiveArgs(handle));
    assert.equal(again.batch_id, delivered.batch_id);
    assert.equal(again.delivery_attempt, 2);
    assert.equal(again.wait.ended_by, 'pending_batch');

    const acked = await call(bob, 'receive', receiveArgs(handle, { ack: delivered.batch_id }));
    assert.deepEqual(acked.ack_result, { batch_id: delivered.batch_id, outcome: 'committed' });
    assert.equal(acked.status, 'empty');

    // The same key and payload: the first publish's result, nothing new.
    const replay = await call(alice, 'publish', { stream: 'work', idempotency_key: 'm1', payload: { n: 1 } });
    assert.deepEqual(replay, first);
    assert.equal((await call(bob, 'receive', receiveArgs(handle))).status, 'empty');
    const conflict = await toolError(alice, 'publish', { stream: 'work', idempotency_key: 'm1', payload: { n: 9 } });
    assert.equal(conflict.code, 'idempotency_conflict');
    assert.equal(conflict.message, 'the idempotency key m1 was already used on stream work for a different payload');
  });

  test('a waiting receive says its window is open and wakes on another client\u2019s publish', async () => {
    const { handle } = await call(bob, 'subscription', { action: 'create', stream: 'work', label: 'sleeper', start_at: 'latest' });
    const progress = [];
    const woken = call(bob, 'receive', receiveArgs(handle, { wait: true }), { onprogress: (p) => progress.push(p) });
    await untilWaiting(alice, 'work', 'sleeper', true);
    await call(alice, 'publish', { stream: 'work', idempotency_key: 'wake', payload: { wake: true } });
    const received = await woken;
    assert.equal(received.status, 'events');
    assert.equal(received.wait.ended_by, 'commit');
    assert.deepEqual(received.events.map((e) => e.payload), [{ wake: true }]);
    assert.deepEqual(progress, [{ progress: 0, message: 'window open' }]);
    assert.equal(await waiting(alice, 'work', 'sleeper'), false);
  });

  test('notifications/cancelled releases a waiting receive', async () => {
    const { handle } = await call(bob, 'subscription', { action: 'create', stream: 'work', label: 'cancelled', start_at: 'latest' });
    const abort = new AbortController();
    const receiving = bob.callTool({ name: 'receive', arguments: receiveArgs(handle, { wait: true }) }, undefined, {
      signal: abort.signal,
    });
    await untilWaiting(alice, 'work', 'cancelled', true);
    abort.abort();
    await assert.rejects(receiving);
    await untilWaiting(alice, 'work', 'cancelled', false);
  });

  test('closing the connection releases a waiting receive', async () => {
    const { handle } = await call(bob, 'subscription', { action: 'create', stream: 'work', label: 'closed', start_at: 'latest' });
    const leaving = await connectLegacy(server.url);
    const receiving = leaving.callTool({ name: 'receive', arguments: receiveArgs(handle, { wait: true }) });
    receiving.catch(() => {});
    await untilWaiting(alice, 'work', 'closed', true);
    await leaving.close();
    await untilWaiting(alice, 'work', 'closed', false);
  });

  test('follow binds an agent endpoint and ack acknowledges its pending batch', async () => {
    const agent = await connectLegacy(`${server.url}/agent/dana`);
    try {
      const followed = await call(agent, 'follow', { stream: 'work' });
      assert.deepEqual([followed.status, followed.agent, followed.label], ['following', 'dana', 'dana']);
      await call(alice, 'publish', { stream: 'work', idempotency_key: 'for-dana', payload: { to: 'dana' } });
      const delivered = await call(agent, 'receive', receiveArgs(followed.handle));
      assert.equal(delivered.status, 'events');
      const acked = await call(agent, 'ack', {});
      assert.equal(acked.status, 'acked');
      assert.deepEqual(acked.ack_result, { batch_id: delivered.batch_id, outcome: 'committed' });
      assert.deepEqual(await call(agent, 'ack', {}), { status: 'empty' });
    } finally {
      await agent.close();
    }
  });
});

describe('the tools with the 2026-07-28 client', () => {
  let server;
  let alice;
  let bob;
  before(async () => {
    server = await startTolvarine();
    alice = await connectModern(server.url);
    bob = await connectModern(server.url);
  });
  after(async () => {
    await alice?.close();
    await bob?.close();
    await server?.stop();
  });

  test('publishes, waits, wakes, redelivers, acknowledges and replays', async () => {
    assert.equal(alice.getNegotiatedProtocolVersion(), '2026-07-28');
    const { handle } = await call(bob, 'subscription', { action: 'create', label: 'bob' });

    const progress = [];
    const woken = call(bob, 'receive', receiveArgs(handle, { wait: true }), { onprogress: (p) => progress.push(p) });
    await untilWaiting(alice, 'agents', 'bob', true);
    const published = await call(alice, 'publish', { stream: 'agents', idempotency_key: 'k1', payload: { n: 1 } });
    const received = await woken;
    assert.equal(received.wait.ended_by, 'commit');
    assert.equal(received.delivery_attempt, 1);
    assert.deepEqual(progress, [{ progress: 0, message: 'window open' }]);

    const again = await call(bob, 'receive', receiveArgs(handle));
    assert.deepEqual([again.batch_id, again.delivery_attempt], [received.batch_id, 2]);
    const acked = await call(bob, 'receive', { handle, max_events: 0, ack: received.batch_id });
    assert.deepEqual(acked, { status: 'acked', ack_result: { batch_id: received.batch_id, outcome: 'committed' } });

    assert.deepEqual(
      await call(alice, 'publish', { stream: 'agents', idempotency_key: 'k1', payload: { n: 1 } }),
      published,
    );
    const conflict = await alice.callTool({
      name: 'publish',
      arguments: { stream: 'agents', idempotency_key: 'k1', payload: { n: 2 } },
    });
    assert.equal(conflict.isError, true);
    assert.equal(conflict.structuredContent.code, 'idempotency_conflict');
  });
});
