// The tool schemas, checked by an independent draft 2020-12 validator: each
// one is a valid schema under the meta-schema, the values the system accepts
// or writes validate against it, and known-bad values are refused.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import Ajv2020 from 'ajv/dist/2020.js';

import { runJson } from './support/build.mjs';

// Unknown formats are an error in strict mode; ours is an unsigned 64-bit integer.
// JSON numbers reach JavaScript as doubles, in which 2^64 - 1 rounds to 2^64.
function newValidator() {
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: true });
  ajv.addFormat('uint64', {
    type: 'number',
    validate: (n) => Number.isInteger(n) && n >= 0 && n <= 2 ** 64,
  });
  return ajv;
}

const HANDLE = 'sub_0123456789abcdef0123456789abcdef';
const BATCH = 'bat_0123456789abcdef0123456789abcdef';
const ACK = { batch_id: BATCH, outcome: 'committed' };
const NEXT = { handle: HANDLE, max_bytes: 16384, max_events: 10, wait: true };

// Values each schema must refuse, with why.
const BAD = {
  StreamArgs: [
    ['no action', {}],
    ['an unknown action', { action: 'remove' }],
    ['an action in capitals', { action: 'Create', name: 'a' }],
    ['an unknown member', { action: 'list', extra: 1 }],
    ['a negative limit', { action: 'list', limit: -1 }],
    ['a fractional limit', { action: 'list', limit: 1.5 }],
    ['a limit of digits', { action: 'list', limit: '10' }],
    ['a numeric name', { action: 'create', name: 5 }],
  ],
  SubscriptionArgs: [
    ['an unknown start', { action: 'create', start_at: 'middle' }],
    ['metadata as a list', { action: 'create', metadata: [] }],
    ['a null stream', { action: 'create', stream: null }],
    ['an unknown member', { action: 'delete', label: 'a', handle: HANDLE }],
  ],
  FollowArgs: [
    ['no stream', {}],
    ['an action member', { stream: 'agents', action: 'follow' }],
    ['a null stream', { stream: null }],
  ],
  PublishArgs: [
    ['no payload', { stream: 'agents', idempotency_key: 'k' }],
    ['no idempotency key', { stream: 'agents', payload: 1 }],
    ['an unknown member', { stream: 'agents', idempotency_key: 'k', payload: 1, wait: true }],
    ['a numeric sender', { stream: 'agents', idempotency_key: 'k', payload: 1, from: 5 }],
  ],
  ReceiveArgs: [
    ['no max_events', { handle: HANDLE }],
    ['a null max_events', { handle: HANDLE, max_events: null }],
    ['a negative max_events', { handle: HANDLE, max_events: -1 }],
    ['wait as text', { handle: HANDLE, max_events: 1, wait: 'true' }],
    ['a misspelt member', { handle: HANDLE, max_event: 1 }],
  ],
  StreamResult: [
    ['an unknown status', { status: 'gone', stream: 'agents' }],
    ['a page without names', { status: 'listed', next_after: null }],
    ['a name that is no text', { status: 'listed', streams: [1] }],
  ],
  SubscriptionResult: [
    ['a creation without handle', { status: 'created', label: 'a', stream: 'agents' }],
    [
      'an entry without its waiting flag',
      {
        status: 'listed', stream: 'agents', next_after: null,
        subscriptions: [{ handle: HANDLE, label: 'a', last_active_at: 'now' }],
      },
    ],
    ['metadata as text', { status: 'recovered', handle: HANDLE, label: 'a', stream: 'agents', metadata: 'x' }],
  ],
  FollowResult: [
    ['no handle', { status: 'following', agent: 'a', label: 'a', stream: 'agents' }],
  ],
  PublishResult: [
    [
      'a negative sequence',
      { status: 'published', message_id: 'msg_1', published_at: 't', sequence: -1, stream: 'agents' },
    ],
    [
      'an unknown acknowledgement outcome',
      {
        status: 'published', message_id: 'msg_1', published_at: 't', sequence: 1, stream: 'agents',
        ack_result: { batch_id: BATCH, outcome: 'maybe' },
      },
    ],
  ],
  ReceiveResult: [
    ['an acknowledgement-only result without its acknowledgement', { status: 'acked' }],
    [
      'a batch without its wait report',
      {
        status: 'events', ack_after_handling: BATCH, batch_id: BATCH, delivery_attempt: 1,
        events: [], has_more: false, next_receive: NEXT,
      },
    ],
    ['an unknown end of a wait', { status: 'superseded', wait: { ended_by: 'timeout' } }],
    [
      'an event without its payload',
      {
        status: 'events', ack_after_handling: BATCH, batch_id: BATCH, delivery_attempt: 1,
        events: [{ message_id: 'msg_1', published_at: 't', sequence: 1 }], has_more: false,
        next_receive: NEXT, wait: { ended_by: 'backlog' },
      },
    ],
    [
      'a next receive without max_bytes',
      {
        status: 'empty', wait: { ended_by: 'no_wait' },
        next_receive: { handle: HANDLE, max_events: 10, wait: false },
      },
    ],
  ],
  AckToolResult: [
    ['an acknowledgement without the batch', { status: 'acked', ack_result: ACK }],
    ['an unknown status', { status: 'nothing' }],
  ],
};

// Values the schemas accept although the argument readers refuse them: the
// flattened schemas no longer say which field belongs to which action.
const LOOSE = {
  StreamArgs: [{ action: 'create' }, { action: 'create', after: 'a' }],
  SubscriptionArgs: [{ action: 'recover' }, { action: 'list', start_at: 'latest' }],
};

let dump;
before(() => {
  dump = runJson('core/schema_dump');
});

describe('tool schemas', () => {
  test('the dump names every root once, inputs and outputs', () => {
    assert.deepEqual(dump.inputs, ['StreamArgs', 'SubscriptionArgs', 'FollowArgs', 'PublishArgs', 'ReceiveArgs']);
    assert.deepEqual(dump.outputs, [
      'StreamResult', 'SubscriptionResult', 'FollowResult', 'PublishResult', 'ReceiveResult', 'AckToolResult',
    ]);
    assert.deepEqual(Object.keys(dump.schemas).sort(), [...dump.inputs, ...dump.outputs].sort());
    assert.deepEqual(Object.keys(BAD).sort(), Object.keys(dump.schemas).sort());
  });

  test('every schema is valid under the draft 2020-12 meta-schema', () => {
    const ajv = newValidator();
    for (const [name, schema] of Object.entries(dump.schemas)) {
      assert.equal(schema.$schema, 'https://json-schema.org/draft/2020-12/schema', name);
      assert.equal(ajv.validateSchema(schema), true, `${name}: ${ajv.errorsText(ajv.errors)}`);
      assert.doesNotThrow(() => newValidator().compile(schema), name);
    }
  });

  test('input schemas are single objects, as a tool definition needs', () => {
    for (const name of dump.inputs) {
      assert.equal(dump.schemas[name].type, 'object', name);
      assert.equal(dump.schemas[name].oneOf, undefined, name);
    }
  });

  test('the values the system accepts and writes validate', () => {
    for (const [name, samples] of Object.entries(dump.samples)) {
      assert.ok(samples.length > 0, name);
      const validate = newValidator().compile(dump.schemas[name]);
      for (const sample of samples) {
        assert.equal(validate(sample), true, `${name} ${JSON.stringify(sample)}: ${JSON.stringify(validate.errors)}`);
      }
    }
  });

  test('known-bad values are refused', () => {
    for (const [name, cases] of Object.entries(BAD)) {
      const validate = newValidator().compile(dump.schemas[name]);
      for (const [why, value] of cases) {
        assert.equal(validate(value), false, `${name} accepted ${why}: ${JSON.stringify(value)}`);
      }
    }
  });

  test('flattened schemas leave the per-action rules to the argument readers', () => {
    for (const [name, values] of Object.entries(LOOSE)) {
      const validate = newValidator().compile(dump.schemas[name]);
      for (const value of values) assert.equal(validate(value), true, `${name} ${JSON.stringify(value)}`);
    }
  });

  test('output schemas still hold with the root type a tool definition adds', () => {
    for (const name of dump.outputs) {
      const schema = { ...dump.schemas[name], type: 'object' };
      const validate = newValidator().compile(schema);
      for (const sample of dump.samples[name]) assert.equal(validate(sample), true, `${name} ${JSON.stringify(sample)}`);
      for (const [why, value] of BAD[name]) assert.equal(validate(value), false, `${name} accepted ${why}`);
    }
  });
});
