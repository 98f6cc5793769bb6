<?php
/**
 * A stand-in for the parts of WordPress's plugin interface that the page cache plugin calls, for
 * tests that run the plugin outside WordPress. Options live in a JSON file of the site.
 */

$GLOBALS['standin_hooks']   = array();
$GLOBALS['standin_options'] = is_file( ABSPATH . 'options.json' ) ? json_decode( file_get_contents( ABSPATH . 'options.json' ), true ) : array();

function standin_save_options() {
	file_put_contents( ABSPATH . 'options.json', json_encode( $GLOBALS['standin_options'] ) );
}

function add_action( $hook, $callback, $priority = 10, $args = 1 ) {
	$GLOBALS['standin_hooks'][ $hook ][] = array( $callback, $args );
	return true;
}
function add_filter( $hook, $callback, $priority = 10, $args = 1 ) {
	return add_action( $hook, $callback, $priority, $args );
}
function do_action( $hook, ...$values ) {
	foreach ( isset( $GLOBALS['standin_hooks'][ $hook ] ) ? $GLOBALS['standin_hooks'][ $hook ] : array() as $entry ) {
		call_user_func_array( $entry[0], array_slice( $values, 0, $entry[1] ) );
	}
}
function apply_filters( $hook, $value, ...$more ) {
	foreach ( isset( $GLOBALS['standin_hooks'][ $hook ] ) ? $GLOBALS['standin_hooks'][ $hook ] : array() as $entry ) {
		$value = call_user_func_array( $entry[0], array_slice( array_merge( array( $value ), $more ), 0, $entry[1] ) );
	}
	return $value;
}
function register_activation_hook( $file, $callback ) {
	$GLOBALS['standin_activate'] = $callback;
}
function register_deactivation_hook( $file, $callback ) {
	$GLOBALS['standin_deactivate'] = $callback;
}
function register_setting( $group, $name, $args = array() ) {
	if ( array_key_exists( 'default', $args ) ) {
		$GLOBALS['standin_defaults'][ $name ] = $args['default'];
	}
	if ( isset( $args['sanitize_callback'] ) ) {
		add_filter( 'sanitize_option_' . $name, $args['sanitize_callback'] );
	}
}
function plugin_dir_path( $file ) {
	return dirname( $file ) . '/';
}
function plugin_dir_url( $file ) {
	return home_url( '/wp-content/plugins/' . basename( dirname( $file ) ) . '/' );
}
// Without a default of the caller's, a registered setting's default answers for an absent option.
function get_option( $name, ...$default ) {
	if ( array_key_exists( $name, $GLOBALS['standin_options'] ) ) {
		return $GLOBALS['standin_options'][ $name ];
	}
	if ( array() !== $default ) {
		return $default[0];
	}
	return isset( $GLOBALS['standin_defaults'] ) && array_key_exists( $name, $GLOBALS['standin_defaults'] ) ? $GLOBALS['standin_defaults'][ $name ] : false;
}
// The database keeps scalars as text: false comes back as "", true as "1".
function standin_stored( $value ) {
	return is_bool( $value ) ? ( $value ? '1' : '' ) : $value;
}
function add_option( $name, $value ) {
	$value = standin_stored( $value );
	if ( array_key_exists( $name, $GLOBALS['standin_options'] ) ) {
		return false;
	}
	$GLOBALS['standin_options'][ $name ] = $value;
	standin_save_options();
	do_action( 'added_option', $name, $value );
	return true;
}
function update_option( $name, $value ) {
	$value = standin_stored( apply_filters( 'sanitize_option_' . $name, $value ) );
	$old   = get_option( $name );
	if ( $old === $value ) {
		return false;
	}
	if ( ! array_key_exists( $name, $GLOBALS['standin_options'] ) ) {
		return add_option( $name, $value );
	}
	$GLOBALS['standin_options'][ $name ] = $value;
	standin_save_options();
	do_action( 'updated_option', $name, $old, $value );
	return true;
}
function home_url( $path = '' ) {
	return 'http://site.test' . $path;
}
function admin_url( $path = '' ) {
	return home_url( '/wp-admin/' . $path );
}
function wp_parse_url( $url ) {
	return parse_url( $url );
}
function wp_mkdir_p( $dir ) {
	return is_dir( $dir ) || mkdir( $dir, 0755, true );
}
function absint( $value ) {
	return abs( (int) $value );
}
function sanitize_text_field( $value ) {
	return trim( preg_replace( '/[\r\n\t ]+/', ' ', strip_tags( (string) $value ) ) );
}
function sanitize_textarea_field( $value ) {
	return trim( strip_tags( (string) $value ) );
}
function current_user_can( $capability ) {
	return true;
}
function __( $text, $domain = 'default' ) {
	return $text;
}
function esc_html( $text ) {
	return htmlspecialchars( (string) $text, ENT_QUOTES, 'UTF-8' );
}
function esc_attr( $text ) {
	return esc_html( $text );
}
function esc_textarea( $text ) {
	return esc_html( $text );
}
function esc_html__( $text, $domain = 'default' ) {
	return esc_html( $text );
}
function checked( $value, $current = true ) {
	echo ( (string) $value === (string) $current ) ? ' checked="checked"' : '';
}
function selected( $value, $current = true ) {
	echo ( (string) $value === (string) $current ) ? ' selected="selected"' : '';
}
function settings_fields( $group ) {
	echo '<input type="hidden" name="option_page" value="' . esc_attr( $group ) . '" />';
}
function submit_button() {
	echo '<input type="submit" class="button button-primary" value="Save Changes" />';
}
function wp_nonce_field( $action ) {
	echo '<input type="hidden" name="_wpnonce" value="standin" />';
}
function wp_create_nonce( $action ) {
	return 'standin';
}
function wp_json_encode( $value, $flags = 0 ) {
	return json_encode( $value, $flags );
}
function wp_die( $message ) {
	echo $message;
	exit( 1 );
}
function is_admin() {
	return false;
}
function wp_enqueue_style( $handle, $src, $deps = array(), $version = false ) {
	$GLOBALS['standin_enqueued'][] = "style $handle $src $version";
}
function wp_enqueue_script( $handle, $src, $deps = array(), $version = false, $in_footer = false ) {
	$GLOBALS['standin_enqueued'][] = "script $handle $src $version" . ( $in_footer ? ' footer' : '' );
}
function wp_add_inline_script( $handle, $code, $position = 'after' ) {
	$GLOBALS['standin_enqueued'][] = "inline $handle $position $code";
}
