// Rewrites a text for a Polish speech voice: dates and clock times become
// spoken Polish, and a fixed list of English names and words is spelled the
// way a Polish voice pronounces them. Pure: text in, text out.
function normalizePolishTts(value) {
  const MONTHS = ['stycznia', 'lutego', 'marca', 'kwietnia', 'maja', 'czerwca', 'lipca', 'sierpnia', 'września',
    'października', 'listopada', 'grudnia'];
  const DAY_ORDINALS = ['pierwszy', 'drugi', 'trzeci', 'czwarty', 'piąty', 'szósty', 'siódmy', 'ósmy', 'dziewiąty',
    'dziesiąty', 'jedenasty', 'dwunasty', 'trzynasty', 'czternasty', 'piętnasty', 'szesnasty', 'siedemnasty',
    'osiemnasty', 'dziewiętnasty'];
  const GENITIVE_ORDINALS = ['pierwszego', 'drugiego', 'trzeciego', 'czwartego', 'piątego', 'szóstego', 'siódmego',
    'ósmego', 'dziewiątego', 'dziesiątego', 'jedenastego', 'dwunastego', 'trzynastego', 'czternastego',
    'piętnastego', 'szesnastego', 'siedemnastego', 'osiemnastego', 'dziewiętnastego'];
  const TENS = { 2: 'dwudziesty', 3: 'trzydziesty' };
  const GENITIVE_TENS = { 2: 'dwudziestego', 3: 'trzydziestego', 4: 'czterdziestego', 5: 'pięćdziesiątego',
    6: 'sześćdziesiątego', 7: 'siedemdziesiątego', 8: 'osiemdziesiątego', 9: 'dziewięćdziesiątego' };
  const HOURS = ['zerowa', 'pierwsza', 'druga', 'trzecia', 'czwarta', 'piąta', 'szósta', 'siódma', 'ósma',
    'dziewiąta', 'dziesiąta', 'jedenasta', 'dwunasta', 'trzynasta', 'czternasta', 'piętnasta', 'szesnasta',
    'siedemnasta', 'osiemnasta', 'dziewiętnasta', 'dwudziesta', 'dwudziesta pierwsza', 'dwudziesta druga',
    'dwudziesta trzecia'];
  const GENITIVE_HOURS = ['zerowej', 'pierwszej', 'drugiej', 'trzeciej', 'czwartej', 'piątej', 'szóstej', 'siódmej',
    'ósmej', 'dziewiątej', 'dziesiątej', 'jedenastej', 'dwunastej', 'trzynastej', 'czternastej', 'piętnastej',
    'szesnastej', 'siedemnastej', 'osiemnastej', 'dziewiętnastej', 'dwudziestej', 'dwudziestej pierwszej',
    'dwudziestej drugiej', 'dwudziestej trzeciej'];
  const MINUTE_ONES = ['zero', 'jeden', 'dwa', 'trzy', 'cztery', 'pięć', 'sześć', 'siedem', 'osiem', 'dziewięć'];
  const MINUTE_TEENS = ['dziesięć', 'jedenaście', 'dwanaście', 'trzynaście', 'czternaście', 'piętnaście',
    'szesnaście', 'siedemnaście', 'osiemnaście', 'dziewiętnaście'];
  const MINUTE_TENS = { 2: 'dwadzieścia', 3: 'trzydzieści', 4: 'czterdzieści', 5: 'pięćdziesiąt' };
  const WORDS = [
    ['eye for an eye', 'aj for en aj'], ['playstation', 'plejstejszyn'], ['microsoft', 'majkrosoft'],
    ['minecraft', 'majnkraft'], ['instagram', 'instagram'], ['facebook', 'fejsbuk'],
    ['youtube', 'jutub'], ['tiktok', 'tik tok'], ['twitch', 'tłicz'],
    ['discord', 'diskord'], ['fortnite', 'fortnajt'], ['windows', 'łindołs'],
    ['netflix', 'netfliks'], ['google', 'gugl'], ['english', 'inglisz'],
    ['gaming', 'gejming'], ['stream', 'strim'], ['follow', 'foloł'],
    ['thanks', 'fenks'], ['thank you', 'fenk ju'], ['michael', 'majkel'],
    ['charlie', 'czarli'], ['jessica', 'dżesika'], ['george', 'dżordż'],
    ['william', 'łiliam'], ['james', 'dżejms'], ['john', 'dżon'],
    ['jane', 'dżejn'], ['jack', 'dżek'], ['harry', 'hari'],
    ['david', 'dejwid'], ['emily', 'emili'], ['live', 'lajw'],
    ['love', 'law'], ['like', 'lajk'],
  ];
  // A word boundary: the neighbour is not a letter, a digit or "_".
  const NOT_BEFORE = '(?<![\\p{L}\\p{Nd}_])';
  const NOT_AFTER = '(?![\\p{L}\\p{Nd}_])';
  const SEP = '([-/.])';
  const YEAR = '((?:19|20)\\d{2})';
  const GENITIVE_CONTEXT = /(?:^|\s)(?:dnia|dniu|spotkanie|termin|wydarzenie|transmisja|urodziny)\s*$/iu;
  const ROKU_AFTER = /^\s+roku(?![\p{L}\p{Nd}_])/iu;
  const GENITIVE_TIME_CONTEXT = /(?:^|\s)(?:o|o\s+godzinie|o\s+godz\.|godzinie)\s*$/iu;
  const UPPER_FIRST = /^[A-ZĄĆĘŁŃÓŚŹŻ]/u;

  const ordinal = (n, genitive) => {
    if (n < 20) return (genitive ? GENITIVE_ORDINALS : DAY_ORDINALS)[n - 1];
    const tens = (genitive ? GENITIVE_TENS : TENS)[Math.floor(n / 10)];
    return n % 10 === 0 ? tens : `${tens} ${ordinal(n % 10, genitive)}`;
  };
  const yearSpoken = (y) => {
    if (y === 2000) return 'dwutysięcznego';
    if (y > 2000 && y <= 2099) return `dwa tysiące ${ordinal(y % 100, true)}`;
    if (y === 1900) return 'tysiąc dziewięćsetnego';
    if (y > 1900 && y <= 1999) return `tysiąc dziewięćset ${ordinal(y % 100, true)}`;
    return String(y);
  };
  const monthLength = (m, y) => {
    if (m === 2) return (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0 ? 29 : 28;
    return [4, 6, 9, 11].includes(m) ? 30 : 31;
  };
  const validDate = (d, m, y) => y >= 1900 && y <= 2099 && m >= 1 && m <= 12 && d >= 1 && d <= monthLength(m, y);
  const genitiveBefore = (text, position) => GENITIVE_CONTEXT.test(text.slice(Math.max(0, position - 18), position));
  const dateSpoken = (match, y, m, d, position, text) => {
    if (!validDate(d, m, y)) return match;
    const genitive = genitiveBefore(text, position);
    const roku = ROKU_AFTER.test(text.slice(position + match.length)) ? '' : ' roku';
    return `${ordinal(d, genitive)} ${MONTHS[m - 1]} ${yearSpoken(y)}${roku}`;
  };
  const timeSpoken = (h, min, genitive) => {
    if (h === 0 && min === 0) return genitive ? 'północy' : 'północ';
    const hour = (genitive ? GENITIVE_HOURS : HOURS)[h];
    if (min === 0) return hour;
    if (min < 10) return `${hour} zero ${MINUTE_ONES[min]}`;
    if (min < 20) return `${hour} ${MINUTE_TEENS[min - 10]}`;
    const tens = MINUTE_TENS[Math.floor(min / 10)];
    return min % 10 === 0 ? `${hour} ${tens}` : `${hour} ${tens} ${MINUTE_ONES[min % 10]}`;
  };
  const upperFirst = (spoken, written) =>
    UPPER_FIRST.test(written) ? spoken.charAt(0).toUpperCase() + spoken.slice(1) : spoken;
  const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

  let text = value === null || value === undefined ? '' : String(value);

  // 1. Year first: 2024-05-01.
  text = text.replace(new RegExp(`${NOT_BEFORE}${YEAR}${SEP}(\\d{1,2})${SEP}(\\d{1,2})${NOT_AFTER}`, 'gu'),
    (match, y, _s1, m, _s2, d, position, whole) => dateSpoken(match, +y, +m, +d, position, whole));
  // 2. Day first: 1.05.2024.
  text = text.replace(new RegExp(`${NOT_BEFORE}(\\d{1,2})${SEP}(\\d{1,2})${SEP}${YEAR}${NOT_AFTER}`, 'gu'),
    (match, d, _s1, m, _s2, y, position, whole) => dateSpoken(match, +y, +m, +d, position, whole));
  // 3. Short year: 1.05.24.
  text = text.replace(new RegExp(`${NOT_BEFORE}(\\d{1,2})\\.(\\d{1,2})\\.(\\d{2})${NOT_AFTER}`, 'gu'),
    (match, d, m, yy, position, whole) => dateSpoken(match, +yy >= 50 ? 1900 + +yy : 2000 + +yy, +m, +d, position, whole));
  // 4. Dotted times after a time word: godz. 9.30.
  text = text.replace(
    new RegExp(`${NOT_BEFORE}(o\\s+(?:(?:godz\\.|godzinie)\\s*)?|godz\\.\\s*|godzinie\\s*|godzina\\s+)([01]?\\d|2[0-3])\\.([0-5]\\d)(?![.\\p{L}\\p{Nd}_])`, 'giu'),
    (match, prefix, h, min) => {
      const lower = prefix.toLowerCase();
      const genitive = /^o\s/u.test(lower) || lower.startsWith('godzinie');
      let spoken = prefix;
      if (/^o\s+godz\./u.test(lower)) spoken = 'o godzinie ';
      else if (lower.startsWith('godz.')) spoken = 'godzina ';
      return upperFirst(spoken, prefix) + timeSpoken(+h, +min, genitive);
    });
  // 5. Day and month: 12.05.
  text = text.replace(/(?<![\p{L}\p{Nd}_.])(\d{1,2})\.(\d{1,2})(?![.\p{L}\p{Nd}_])/gu, (match, d, m, position, whole) => {
    if (!validDate(+d, +m, 2000)) return match;
    return `${ordinal(+d, genitiveBefore(whole, position))} ${MONTHS[+m - 1]}`;
  });
  // 6. The time word before a colon time; the time itself is left to pass 7.
  text = text.replace(
    new RegExp(`${NOT_BEFORE}(o\\s+godz\\.|godz\\.)\\s*(?=(?:[01]?\\d|2[0-3]):[0-5]\\d(?![\\p{L}\\p{Nd}_:]))`, 'giu'),
    (match, word) => upperFirst(/^o/iu.test(word) ? 'o godzinie ' : 'godzina ', word));
  // 7. Colon times: 18:05.
  text = text.replace(/(?<![\p{L}\p{Nd}_:])([01]?\d|2[0-3]):([0-5]\d)(?![\p{L}\p{Nd}_:])/gu, (match, h, min, position, whole) =>
    timeSpoken(+h, +min, GENITIVE_TIME_CONTEXT.test(whole.slice(Math.max(0, position - 24), position))));
  // 8. English words, longest first (the sort is stable, so ties keep their order).
  const words = WORDS.map((w, i) => [w, i]).sort((a, b) => b[0][0].length - a[0][0].length || a[1] - b[1]);
  for (const [[english, polish]] of words) {
    text = text.replace(new RegExp(`${NOT_BEFORE}${escapeRegExp(english)}${NOT_AFTER}`, 'giu'), () => polish);
  }
  return text;
}
