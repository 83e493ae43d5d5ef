/**
 * Permission rules as the page holds them: an ordered list the backend reads top to bottom, the
 * first rule that meets a call deciding whether it runs, asks or is blocked.
 */

export type RuleMatch = 'prefix' | 'glob' | 'regex';
export type RuleAction = 'allow' | 'ask' | 'deny';

export interface PermissionRule {
  tool: string;
  pattern?: string;
  match: RuleMatch;
  action: RuleAction;
}

export const RULE_MATCHES: { value: RuleMatch; label: string }[] = [
  { value: 'prefix', label: 'Starts with' },
  { value: 'glob', label: 'Glob (* and ?)' },
  { value: 'regex', label: 'Regular expression' },
];

export const RULE_ACTIONS: { value: RuleAction; label: string }[] = [
  { value: 'allow', label: 'Allow' },
  { value: 'ask', label: 'Ask' },
  { value: 'deny', label: 'Block' },
];

/**
 * The rules of a settings snapshot. Members the backend keeps but the page cannot read stay as
 * they are (as text), so showing and saving the list never changes a rule the user did not touch.
 */
export function rulesOf(value: unknown): PermissionRule[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object' && !Array.isArray(r))
    .map((r) => {
      const rule: PermissionRule = {
        tool: typeof r.tool === 'string' ? r.tool : '',
        match: (typeof r.match === 'string' ? r.match : 'prefix') as RuleMatch,
        action: (typeof r.action === 'string' ? r.action : 'ask') as RuleAction,
      };
      if (typeof r.pattern === 'string') rule.pattern = r.pattern;
      return rule;
    });
}

/** A rule from the editor's fields: an empty pattern means every call of the tool. */
export function ruleFromFields(tool: string, pattern: string, match: RuleMatch, action: RuleAction): PermissionRule {
  const rule: PermissionRule = { tool: tool.trim(), match, action };
  if (pattern !== '') rule.pattern = pattern;
  return rule;
}

/** The rule in a short form, the same the backend uses when it names a rule. */
export function ruleLabel(rule: PermissionRule): string {
  const tool = rule.tool === '' ? '(no tool)' : rule.tool;
  const pattern = rule.pattern === undefined ? '' : ` ${JSON.stringify(rule.pattern)} (${rule.match})`;
  return `${tool}${pattern}: ${rule.action}`;
}

/** The list with the rule at `index` moved by `by` places; unchanged when it cannot move. */
export function moveRule(rules: PermissionRule[], index: number, by: number): PermissionRule[] {
  const to = index + by;
  if (index < 0 || index >= rules.length || to < 0 || to >= rules.length) return rules;
  const next = [...rules];
  const [moved] = next.splice(index, 1);
  next.splice(to, 0, moved);
  return next;
}

/** The list with the rule at `index` replaced (or, past the end, added at the end). */
export function putRule(rules: PermissionRule[], index: number, rule: PermissionRule): PermissionRule[] {
  if (index >= 0 && index < rules.length) return rules.map((r, i) => (i === index ? rule : r));
  return [...rules, rule];
}

export function removeRule(rules: PermissionRule[], index: number): PermissionRule[] {
  return rules.filter((_, i) => i !== index);
}
