// The Polish form of a noun after a count: `forms` is [one, few, many], as
// in ['zdarzenie', 'zdarzenia', 'zdarzeń']. 1 takes the first; a count
// ending in 2, 3 or 4, except 12, 13 and 14, the second; every other the
// third (0, 5 to 21, 25, 111, 112...). Pure: count in, form out.
function polishPlural(count, forms) {
  const n = Math.abs(Math.trunc(Number(count)));
  if (n === 1) return forms[0];
  const tens = n % 100;
  const ones = n % 10;
  if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14)) return forms[1];
  return forms[2];
}
