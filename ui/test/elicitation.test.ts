import { describe, expect, it } from 'vitest';
import { checkForm, formFields, initialValues, localDateTime, type FormValues } from '../src/lib/elicitation';

// One property of each kind a server may ask for, as servers write them.
const SCHEMA = {
  type: 'object',
  properties: {
    name: { type: 'string', title: 'Full name', minLength: 2, maxLength: 5 },
    email: { type: 'string', format: 'email' },
    homepage: { type: 'string', format: 'uri' },
    born: { type: 'string', format: 'date' },
    meet: { type: 'string', format: 'date-time' },
    age: { type: 'integer', minimum: 1, maximum: 100, default: 42 },
    ratio: { type: 'number', minimum: 0, maximum: 1 },
    agree: { type: 'boolean', description: 'Agree to the terms' },
    friend: { type: 'string', enum: ['Monica', 'Joey'], default: 'Monica' },
    pet: { type: 'string', enum: ['pet-1', 'pet-2'], enumNames: ['Cats', 'Dogs'] },
    hero: { type: 'string', oneOf: [{ const: 'hero-1', title: 'Superman' }, { const: 'hero-2', title: 'Wonder Woman' }] },
    tools: { type: 'array', minItems: 1, maxItems: 2, items: { type: 'string', enum: ['Guitar', 'Piano', 'Drums'] }, default: ['Piano', 'Flute'] },
    fish: { type: 'array', items: { anyOf: [{ const: 'fish-1', title: 'Tuna' }] } },
    blob: { type: 'object' },
    // The backend hands choices of every kind as one list of {const, title}.
    size: { type: 'string', choices: [{ const: 's', title: 'Small' }, { const: 'l' }] },
    sizes: { type: 'array', items: { choices: [{ const: 's', title: 'Small' }] } },
  },
  required: ['name', 'tools'],
};

describe('a server\'s schema as a form', () => {
  it('makes one field per property, with its kind, labels, limits and defaults', () => {
    const fields = formFields(SCHEMA);
    expect(fields.map((f) => [f.name, f.kind, f.required])).toEqual([
      ['name', 'text', true],
      ['email', 'text', false],
      ['homepage', 'text', false],
      ['born', 'text', false],
      ['meet', 'text', false],
      ['age', 'number', false],
      ['ratio', 'number', false],
      ['agree', 'boolean', false],
      ['friend', 'choice', false],
      ['pet', 'choice', false],
      ['hero', 'choice', false],
      ['tools', 'multi', true],
      ['fish', 'multi', false],
      ['blob', 'unsupported', false],
      ['size', 'choice', false],
      ['sizes', 'multi', false],
    ]);
    expect(fields[14]).toMatchObject({ options: [{ value: 's', label: 'Small' }, { value: 'l', label: 'l' }] });
    expect(fields[15]).toMatchObject({ options: [{ value: 's', label: 'Small' }] });
    expect(fields[0]).toMatchObject({ label: 'Full name', minLength: 2, maxLength: 5 });
    expect(fields[1]).toMatchObject({ label: 'email', format: 'email' });
    expect(fields[5]).toMatchObject({ integer: true, minimum: 1, maximum: 100 });
    expect(fields[7]).toMatchObject({ description: 'Agree to the terms' });
    // Labels from enumNames and from oneOf/anyOf titles.
    expect(fields[9]).toMatchObject({ options: [{ value: 'pet-1', label: 'Cats' }, { value: 'pet-2', label: 'Dogs' }] });
    expect(fields[10]).toMatchObject({ options: [{ value: 'hero-1', label: 'Superman' }, { value: 'hero-2', label: 'Wonder Woman' }] });
    expect(fields[12]).toMatchObject({ options: [{ value: 'fish-1', label: 'Tuna' }] });
    // Defaults fill the form; one that is not among the options is dropped.
    expect(initialValues(fields)).toEqual({
      name: '', email: '', homepage: '', born: '', meet: '', age: '42', ratio: '', agree: false,
      friend: 'Monica', pet: '', hero: '', tools: ['Piano'], fish: [], size: '', sizes: [],
    });
    expect(formFields(null)).toEqual([]);
    expect(formFields({ properties: 'x' })).toEqual([]);
  });

  it('shows a default time in the input\'s own local form', () => {
    expect(localDateTime('not a time')).toBe('');
    const shown = localDateTime('2026-05-01T12:30:00Z');
    expect(new Date(shown).toISOString()).toBe('2026-05-01T12:30:00.000Z');
  });

  const fields = formFields(SCHEMA);
  const filled = (over: FormValues): FormValues => ({ ...initialValues(fields), name: 'Ann', ...over });

  it.each<[string, FormValues, Record<string, string>]>([
    ['a required text left empty', { name: '' }, { name: 'Required.' }],
    ['a text too short', { name: 'A' }, { name: 'Enter at least 2 characters.' }],
    ['a text too long', { name: 'Annabel' }, { name: 'Enter at most 5 characters.' }],
    ['an email without a domain', { email: 'ann@' }, { email: 'Enter an email address, like name@example.com.' }],
    ['an address without a scheme', { homepage: 'example.com' }, { homepage: 'Enter a full address, like https://example.com.' }],
    ['a date that does not exist', { born: '2026-02-30' }, { born: 'Enter a date as YYYY-MM-DD.' }],
    ['a time that is not one', { meet: 'soon' }, { meet: 'Enter a date and a time.' }],
    ['a number that is not one', { ratio: 'half' }, { ratio: 'Enter a number.' }],
    ['an integer with a fraction', { age: '4.5' }, { age: 'Enter a whole number.' }],
    ['a number under the minimum', { age: '0' }, { age: 'Enter 1 or more.' }],
    ['a number over the maximum', { ratio: '1.5' }, { ratio: 'Enter 1 or less.' }],
    ['a choice not offered', { friend: 'Ross' }, { friend: 'Choose one of the options.' }],
    ['too few items', { tools: [] }, { tools: 'Choose at least 1 option.' }],
    ['too many items', { tools: ['Guitar', 'Piano', 'Drums'] }, { tools: 'Choose at most 2 options.' }],
  ])('refuses %s', (_, values, errors) => {
    expect(checkForm(fields, filled(values))).toEqual({ content: null, errors });
  });

  it('answers with values typed as the schema asks, leaving out optional fields left empty', () => {
    const checked = checkForm(
      fields,
      filled({
        email: 'ann@example.com',
        homepage: 'https://ann.example',
        born: '1990-02-28',
        meet: '2026-05-01T14:30',
        ratio: ' 0.25 ',
        agree: true,
        hero: 'hero-2',
        tools: ['Guitar', 'Piano'],
      }),
    );
    expect(checked.errors).toBeNull();
    expect(checked.content).toEqual({
      name: 'Ann',
      email: 'ann@example.com',
      homepage: 'https://ann.example',
      born: '1990-02-28',
      // A local time becomes the same moment written in UTC.
      meet: new Date('2026-05-01T14:30').toISOString(),
      age: 42,
      ratio: 0.25,
      agree: true,
      friend: 'Monica',
      hero: 'hero-2',
      tools: ['Guitar', 'Piano'],
    });
    // An unchecked box is an answer too; the optional list of fish is left out.
    expect(checkForm(fields, filled({})).content).toMatchObject({ agree: false, age: 42 });
    expect(checkForm(fields, filled({})).content).not.toHaveProperty('fish');
  });

  it('cannot accept a required property it has no field for', () => {
    const odd = formFields({ properties: { where: { type: 'object' } }, required: ['where'] });
    expect(checkForm(odd, {}).errors).toEqual({ where: 'This asks for a value of type object, which this form cannot give.' });
  });
});
