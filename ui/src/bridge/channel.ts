// A page channel such as "settings:setZarnCoreKey" names the backend command
// settings_set_zarn_core_key: every colon-separated piece is turned from camel case into snake
// case, and the pieces are joined with underscores.
export function channelToCommand(channel: string): string {
  return channel
    .split(':')
    .map((piece) => piece.replace(/([a-z0-9])([A-Z])/g, '$1_$2').toLowerCase())
    .join('_');
}
