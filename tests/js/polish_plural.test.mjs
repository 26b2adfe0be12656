// The Polish count forms of the lab's counter, run on the shipped source under Node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../resources/polish-plural.js', import.meta.url), 'utf8');
const polishPlural = vm.runInNewContext(`${source}\npolishPlural;`, {});
const EVENTS = ['zdarzenie', 'zdarzenia', 'zdarzeń'];

const cases = [
  [0, 'zdarzeń'], [1, 'zdarzenie'], [2, 'zdarzenia'], [3, 'zdarzenia'], [4, 'zdarzenia'], [5, 'zdarzeń'],
  [11, 'zdarzeń'], [12, 'zdarzeń'], [13, 'zdarzeń'], [14, 'zdarzeń'], [15, 'zdarzeń'], [21, 'zdarzeń'],
  [22, 'zdarzenia'], [24, 'zdarzenia'], [25, 'zdarzeń'], [101, 'zdarzeń'], [102, 'zdarzenia'],
  [111, 'zdarzeń'], [112, 'zdarzeń'], [114, 'zdarzeń'], [122, 'zdarzenia'], [1001, 'zdarzeń'],
  [1012, 'zdarzeń'], [1022, 'zdarzenia'], [262144, 'zdarzenia'],
];

for (const [count, form] of cases) {
  test(`${count} ${form}`, () => {
    assert.equal(polishPlural(count, EVENTS), form);
  });
}
