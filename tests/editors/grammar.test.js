// Tokenizes page lines with the TextMate grammar of editors/textmate and checks their scopes.
// Run: node --test tests/editors/grammar.test.js (needs `npm ci` in tests/editors).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vsctm = require('vscode-textmate');
const oniguruma = require('vscode-oniguruma');

const grammarPath = path.join(__dirname, '..', '..', 'editors', 'textmate', 'velbrin.tmLanguage.json');
const wasm = fs.readFileSync(path.join(__dirname, 'node_modules', 'vscode-oniguruma', 'release', 'onig.wasm')).buffer;

async function loadGrammar() {
  await oniguruma.loadWASM(wasm);
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (p) => new oniguruma.OnigScanner(p),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async () => vsctm.parseRawGrammar(fs.readFileSync(grammarPath, 'utf8'), grammarPath),
  });
  return registry.loadGrammar('text.html.velbrin');
}

// The innermost scope of each token, keyed by the token's text.
function scopesOf(grammar, lines) {
  let state = vsctm.INITIAL;
  const out = [];
  for (const line of lines) {
    const r = grammar.tokenizeLine(line, state);
    for (const t of r.tokens) out.push([line.slice(t.startIndex, t.endIndex), t.scopes]);
    state = r.ruleStack;
  }
  return out;
}

function scopeFor(tokens, text) {
  const hit = tokens.find(([t]) => t === text);
  assert.ok(hit, `no token ${JSON.stringify(text)} in ${JSON.stringify(tokens.map(([t]) => t))}`);
  return hit[1];
}

test('tag lines, references with built-ins, strings and comments', async () => {
  const grammar = await loadGrammar();
  const tokens = scopesOf(grammar, [
    '<@if> cmp "$(name)" == "ann"',
    'Hello $(upper:who) at $(today)',
    '<@-- a comment',
    'still comment --@> text',
    '<@count>+= 2',
    '<@end>',
  ]);
  assert.ok(scopeFor(tokens, 'if').includes('keyword.control.velbrin'));
  assert.ok(scopeFor(tokens, 'upper').includes('support.function.builtin.velbrin'));
  assert.ok(scopeFor(tokens, 'who').includes('variable.other.velbrin'));
  assert.ok(scopeFor(tokens, 'today').includes('constant.language.builtin.velbrin'));
  assert.ok(scopeFor(tokens, 'name').some((s) => s === 'string.quoted.double.velbrin'));
  assert.ok(scopeFor(tokens, 'still comment ').includes('comment.block.velbrin'));
  assert.ok(!scopeFor(tokens, ' text').includes('comment.block.velbrin'));
  assert.ok(scopeFor(tokens, 'count').includes('variable.other.velbrin'));
  assert.ok(scopeFor(tokens, '+=').includes('keyword.operator.assignment.velbrin'));
  assert.ok(scopeFor(tokens, 'end').includes('keyword.control.velbrin'));
});

test('nested references and parentheses inside a reference', async () => {
  const grammar = await loadGrammar();
  const tokens = scopesOf(grammar, ['x $(call:f(1,2)) $(a$(b)) y']);
  assert.ok(scopeFor(tokens, 'call').includes('support.function.builtin.velbrin'));
  assert.ok(scopeFor(tokens, 'b').filter((s) => s === 'meta.reference.velbrin').length === 2);
  assert.ok(!scopeFor(tokens, ' y').includes('meta.reference.velbrin'));
});

test('the escaping built-ins are built-ins, and a name that only begins like one is not', async () => {
  const grammar = await loadGrammar();
  const tokens = scopesOf(grammar, ['<p title="$(html:t)">$(json:j) $(shq:s) $(sh:h) $(htmlx)</p>']);
  for (const fn of ['html', 'json', 'shq', 'sh']) assert.ok(scopeFor(tokens, fn).includes('support.function.builtin.velbrin'), fn);
  for (const v of ['t', 'j', 's', 'h', 'htmlx']) assert.ok(scopeFor(tokens, v).includes('variable.other.velbrin'), v);
});

test('the example pages tokenize without leaving an open reference or comment', async () => {
  const grammar = await loadGrammar();
  const dir = path.join(__dirname, '..', '..', 'examples', 'site');
  const pages = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('.x')) : [];
  for (const page of pages) {
    const lines = fs.readFileSync(path.join(dir, page), 'latin1').split('\n');
    let state = vsctm.INITIAL;
    for (const line of lines) state = grammar.tokenizeLine(line, state).ruleStack;
    const last = grammar.tokenizeLine('plain', state).tokens[0].scopes;
    assert.deepStrictEqual(last, ['text.html.velbrin'], `${page} leaves ${last.join(' ')}`);
  }
});

test('<@header> is a command, its text is no assignment', async () => {
  const grammar = await loadGrammar();
  const tokens = scopesOf(grammar, ['<@header> Cache-Control: no-store $(policy)']);
  assert.ok(scopeFor(tokens, 'header').includes('keyword.control.velbrin'));
  assert.ok(scopeFor(tokens, 'policy').includes('variable.other.velbrin'));
});
