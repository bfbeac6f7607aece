// Scripted answers of the LLM gateway's Messages and Responses upstream:
// a test queues answers (text, or a tool call) through the admin interface;
// each model request takes the next one and gets it streamed event by
// event. An answer marked `hold` stops after its first event until the
// test releases it (POST /__admin/llm/release), so a test can see an event
// reach the agent while the upstream is still answering. A tool call
// marked `again_while` is asked again (at most 30 times) while the newest
// tool result holds that text, as a model retries a call the gateway
// answered "still starting up". An answer with `login_rejected` is a 401
// carrying that value in "x-kv-login-credential-rejected".
import { randomBytes } from 'node:crypto';

export function makeLLMScript() {
  const s = { queue: [], held: 0, released: 0, gate: null, last: null, again: 0 };
  s.reset = () => {
    s.queue = [];
    s.last = null;
    s.again = 0;
    s.held = 0;
    s.released = 0;
    s.release();
  };
  s.release = () => {
    if (s.gate) s.gate.resolve();
    let resolve;
    const promise = new Promise((r) => { resolve = r; });
    s.gate = { promise, resolve };
  };
  s.release();
  s.push = (answers) => { s.queue.push(...answers); return s.queue.length; };
  // The first answer meant for this model (an answer without `model` is
  // meant for any).
  s.next = (model, toolResults = []) => {
    const newest = toolResults.length ? toolResults[toolResults.length - 1] : '';
    if (s.last?.again_while && newest.includes(s.last.again_while) && s.again < 30) {
      s.again++;
      return s.last;
    }
    const i = s.queue.findIndex((a) => !a.model || a.model === model);
    s.last = i < 0 ? null : s.queue.splice(i, 1)[0];
    s.again = 0;
    return s.last ?? undefined;
  };
  return s;
}

// Messages events of one scripted answer.
export function messagesEvents(answer, model) {
  const id = `msg_${randomBytes(8).toString('hex')}`;
  const events = [['message_start', { type: 'message_start', message: { id, type: 'message', role: 'assistant', model,
    content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 0 } } }]];
  let index = 0;
  if (answer.text) {
    events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }]);
    for (const w of String(answer.text).split(/(?<= )/)) {
      events.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: w } }]);
    }
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
    index++;
  }
  if (answer.tool) {
    const input = JSON.stringify(answer.tool.input || {});
    events.push(['content_block_start', { type: 'content_block_start', index,
      content_block: { type: 'tool_use', id: `toolu_${randomBytes(8).toString('hex')}`, name: answer.tool.name, input: {} } }]);
    const half = Math.ceil(input.length / 2);
    for (const part of [input.slice(0, half), input.slice(half)]) {
      if (part) events.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: part } }]);
    }
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
  }
  events.push(['message_delta', { type: 'message_delta', delta: { stop_reason: answer.tool ? 'tool_use' : 'end_turn', stop_sequence: null },
    usage: { output_tokens: 5 } }]);
  events.push(['message_stop', { type: 'message_stop' }]);
  return events;
}

// Responses events of one scripted answer.
export function responsesEvents(answer, model) {
  const id = `resp_${randomBytes(8).toString('hex')}`;
  const output = [];
  const events = [];
  const base = { id, object: 'response', model, usage: { input_tokens: 10, output_tokens: 3, total_tokens: 13 } };
  events.push(['response.created', { type: 'response.created', response: { ...base, status: 'in_progress', output: [] } }]);
  if (answer.text) {
    const item = { id: `msg_${randomBytes(6).toString('hex')}`, type: 'message', role: 'assistant', status: 'completed',
      content: [{ type: 'output_text', text: answer.text, annotations: [] }] };
    const oi = output.length;
    events.push(['response.output_item.added', { type: 'response.output_item.added', output_index: oi, item: { ...item, status: 'in_progress', content: [] } }]);
    for (const w of String(answer.text).split(/(?<= )/)) {
      events.push(['response.output_text.delta', { type: 'response.output_text.delta', item_id: item.id, output_index: oi, content_index: 0, delta: w }]);
    }
    events.push(['response.output_text.done', { type: 'response.output_text.done', item_id: item.id, output_index: oi, content_index: 0, text: answer.text }]);
    events.push(['response.output_item.done', { type: 'response.output_item.done', output_index: oi, item }]);
    output.push(item);
  }
  if (answer.tool) {
    const args = JSON.stringify(answer.tool.input || {});
    // A tool of a namespace (Codex's MCP servers) names it beside the tool.
    const item = { id: `fc_${randomBytes(6).toString('hex')}`, type: 'function_call', status: 'completed',
      call_id: `call_${randomBytes(6).toString('hex')}`, name: answer.tool.name,
      ...(answer.tool.namespace ? { namespace: answer.tool.namespace } : {}), arguments: args };
    const oi = output.length;
    events.push(['response.output_item.added', { type: 'response.output_item.added', output_index: oi, item: { ...item, status: 'in_progress', arguments: '' } }]);
    events.push(['response.function_call_arguments.delta', { type: 'response.function_call_arguments.delta', item_id: item.id, output_index: oi, delta: args }]);
    events.push(['response.function_call_arguments.done', { type: 'response.function_call_arguments.done', item_id: item.id, output_index: oi, arguments: args }]);
    events.push(['response.output_item.done', { type: 'response.output_item.done', output_index: oi, item }]);
    output.push(item);
  }
  events.push(['response.completed', { type: 'response.completed', response: { ...base, status: 'completed', output } }]);
  return events;
}

// Writes the events one by one; a held answer waits for the release after
// its first event. Ends early when the client goes away.
export async function streamScripted(res, script, headers, answer, events) {
  let gone = false;
  res.on('close', () => { gone = true; });
  // A retried call waits a little, as a model would before asking again.
  if (answer.again_while && script.again) await new Promise((r) => setTimeout(r, 250));
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...headers });
  for (let i = 0; i < events.length && !gone; i++) {
    const [event, data] = events[i];
    res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
    if (i === 0 && answer.hold) {
      script.held++;
      const closed = new Promise((r) => res.once('close', r));
      await Promise.race([script.gate.promise, closed]);
      script.held--;
      if (!gone) script.released++;
    }
  }
  if (!gone) res.end();
}
