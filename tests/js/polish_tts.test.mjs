// The Polish speech normaliser, run on the shipped source under Node.
// tests/fixtures/injected/polish-tts-cases.json is shared with the Chromium run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../resources/injected/polish-tts.js', import.meta.url), 'utf8');
const cases = JSON.parse(readFileSync(new URL('../fixtures/injected/polish-tts-cases.json', import.meta.url), 'utf8'));
// A fresh global, as in a page: the file only declares the function.
const normalizePolishTts = vm.runInNewContext(`${source}\nnormalizePolishTts;`, {});

for (const { note, in: input, out } of cases) {
  test(`${note}: ${JSON.stringify(input)}`, () => {
    assert.equal(normalizePolishTts(input), out);
  });
}

test('undefined reads as empty text', () => {
  assert.equal(normalizePolishTts(undefined), '');
});

test('the same input gives the same output twice (no state between calls)', () => {
  const text = 'dnia 1.05.2024 o godz. 18:05 live';
  assert.equal(normalizePolishTts(text), normalizePolishTts(text));
});
