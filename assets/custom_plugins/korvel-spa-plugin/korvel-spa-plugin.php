<?php
/**
 * Plugin Name: Korvel SPA Plugin
 * Description: Turns clicks on links of this site into in-page content swaps, with prefetching on hover and handling of ad slots.
 * Version: 1.0.0
 * Author: Korvel
 * License: GPL2
 * Text Domain: wp-spa-plugin
 *
 * @package Korvel_SPA_Plugin
 */

if ( ! defined( 'ABSPATH' ) ) {
	exit;
}

define( 'WP_SPA_VERSION', '1.0.0' );
define( 'WP_SPA_PATH', plugin_dir_path( __FILE__ ) );
define( 'WP_SPA_URL', plugin_dir_url( __FILE__ ) );

/**
 * The options with their defaults.
 *
 * @return array
 */
function wp_spa_defaults() {
	return array(
		'wp_spa_container_selector' => '#primary, #main, #content, .site-main, main',
		'wp_spa_enable_prefetch'    => true,
		'wp_spa_ad_compatibility'   => true,
		'wp_spa_excluded_paths'     => "/wp-admin/\n/wp-login.php\n/wp-json/\nxmlrpc.php\n/cart/\n/checkout/\n/my-account/\naction=logout",
	);
}

/**
 * A checkbox value as a boolean.
 *
 * @param mixed $value Submitted value.
 * @return bool
 */
function wp_spa_sanitize_boolean( $value ) {
	return ! empty( $value ) && 'false' !== $value && '0' !== $value;
}

/**
 * Registers the four options with their defaults and sanitizers.
 */
function wp_spa_register_settings() {
	$defaults = wp_spa_defaults();
	$types    = array(
		'wp_spa_container_selector' => array( 'string', 'sanitize_text_field' ),
		'wp_spa_enable_prefetch'    => array( 'boolean', 'wp_spa_sanitize_boolean' ),
		'wp_spa_ad_compatibility'   => array( 'boolean', 'wp_spa_sanitize_boolean' ),
		'wp_spa_excluded_paths'     => array( 'string', 'sanitize_textarea_field' ),
	);
	foreach ( $types as $name => $type ) {
		register_setting(
			'wp_spa_options_group',
			$name,
			array(
				'type'              => $type[0],
				'sanitize_callback' => $type[1],
				'default'           => $defaults[ $name ],
			)
		);
	}
}
add_action( 'admin_init', 'wp_spa_register_settings' );

/**
 * The settings as the router reads them.
 *
 * @return array
 */
function wp_spa_settings() {
	$defaults = wp_spa_defaults();
	$excluded = array();
	foreach ( preg_split( '/\r\n|\r|\n/', (string) get_option( 'wp_spa_excluded_paths', $defaults['wp_spa_excluded_paths'] ) ) as $line ) {
		$line = trim( $line );
		if ( '' !== $line ) {
			$excluded[] = $line;
		}
	}
	return array(
		'containerSelector' => (string) get_option( 'wp_spa_container_selector', $defaults['wp_spa_container_selector'] ),
		'enablePrefetch'    => (bool) get_option( 'wp_spa_enable_prefetch', $defaults['wp_spa_enable_prefetch'] ),
		'adCompatibility'   => (bool) get_option( 'wp_spa_ad_compatibility', $defaults['wp_spa_ad_compatibility'] ),
		'excludedPaths'     => $excluded,
		'siteUrl'           => home_url(),
	);
}

/**
 * Loads the router and its styles on the public pages.
 */
function wp_spa_enqueue_assets() {
	if ( is_admin() ) {
		return;
	}
	$page = isset( $GLOBALS['pagenow'] ) ? (string) $GLOBALS['pagenow'] : '';
	if ( 'wp-login.php' === $page || 'wp-register.php' === $page ) {
		return;
	}
	wp_enqueue_style( 'wp-spa-css', WP_SPA_URL . 'assets/css/spa.css', array(), WP_SPA_VERSION );
	wp_enqueue_script( 'wp-spa-js', WP_SPA_URL . 'assets/js/spa.js', array(), WP_SPA_VERSION, true );
	// JSON keeps the booleans and the list as they are; the flags keep "</script>" and quotes
	// in a selector from ending the script element.
	wp_add_inline_script(
		'wp-spa-js',
		'var wpSpaSettings = ' . wp_json_encode( wp_spa_settings(), JSON_HEX_TAG | JSON_HEX_AMP | JSON_HEX_APOS | JSON_HEX_QUOT ) . ';',
		'before'
	);
}
add_action( 'wp_enqueue_scripts', 'wp_spa_enqueue_assets' );

/**
 * The settings page under Settings.
 */
function wp_spa_admin_menu() {
	add_options_page(
		__( 'Korvel SPA Settings', 'wp-spa-plugin' ),
		__( 'Korvel SPA', 'wp-spa-plugin' ),
		'manage_options',
		'wp-spa-settings',
		'wp_spa_settings_page'
	);
}
add_action( 'admin_menu', 'wp_spa_admin_menu' );

/**
 * The settings form.
 */
function wp_spa_settings_page() {
	if ( ! current_user_can( 'manage_options' ) ) {
		wp_die( esc_html__( 'You do not have permission to change these settings.', 'wp-spa-plugin' ) );
	}
	$defaults = wp_spa_defaults();
	$selector = (string) get_option( 'wp_spa_container_selector', $defaults['wp_spa_container_selector'] );
	$prefetch = (bool) get_option( 'wp_spa_enable_prefetch', $defaults['wp_spa_enable_prefetch'] );
	$ads      = (bool) get_option( 'wp_spa_ad_compatibility', $defaults['wp_spa_ad_compatibility'] );
	$excluded = (string) get_option( 'wp_spa_excluded_paths', $defaults['wp_spa_excluded_paths'] );
	?>
	<div class="wrap">
		<h1><?php echo esc_html__( 'Korvel SPA Settings', 'wp-spa-plugin' ); ?></h1>
		<form method="post" action="options.php">
			<?php settings_fields( 'wp_spa_options_group' ); ?>
			<table class="form-table" role="presentation"><tbody>
				<tr><th scope="row"><label for="wp_spa_container_selector"><?php echo esc_html__( 'Content container', 'wp-spa-plugin' ); ?></label></th>
					<td><input type="text" id="wp_spa_container_selector" name="wp_spa_container_selector" value="<?php echo esc_attr( $selector ); ?>" class="large-text code" />
					<p class="description"><?php echo esc_html__( 'CSS selectors, separated by commas; the first one found on the page is the part that is swapped.', 'wp-spa-plugin' ); ?></p></td></tr>
				<tr><th scope="row"><?php echo esc_html__( 'Prefetch', 'wp-spa-plugin' ); ?></th>
					<td><label><input type="checkbox" name="wp_spa_enable_prefetch" value="1" <?php checked( $prefetch ); ?> /> <?php echo esc_html__( 'Load a page when the pointer moves onto its link', 'wp-spa-plugin' ); ?></label></td></tr>
				<tr><th scope="row"><?php echo esc_html__( 'Ads', 'wp-spa-plugin' ); ?></th>
					<td><label><input type="checkbox" name="wp_spa_ad_compatibility" value="1" <?php checked( $ads ); ?> /> <?php echo esc_html__( 'Refresh Google Publisher Tag and AdSense slots after each swap', 'wp-spa-plugin' ); ?></label></td></tr>
				<tr><th scope="row"><label for="wp_spa_excluded_paths"><?php echo esc_html__( 'Always load in full', 'wp-spa-plugin' ); ?></label></th>
					<td><textarea id="wp_spa_excluded_paths" name="wp_spa_excluded_paths" rows="8" class="large-text code"><?php echo esc_textarea( $excluded ); ?></textarea>
					<p class="description"><?php echo esc_html__( 'Addresses containing any of these lines load as full pages. One per line.', 'wp-spa-plugin' ); ?></p></td></tr>
			</tbody></table>
			<?php submit_button(); ?>
		</form>
	</div>
	<?php
}
